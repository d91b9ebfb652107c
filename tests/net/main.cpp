// The integration tests trust the test CA through SSL_CERT_FILE, set before the first TLS set-up. Run by
// CTest, the fixture made the set and the environment names it; run by hand, the set is made here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!std::getenv("TARNIX_TEST_TLS_DIR")) {
    char pattern[] = "/tmp/tarnix-tls-XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (!dir) return 1;
    const std::string command = std::string("sh ") + TARNIX_MAKE_TEST_CERTS + " " + dir + " >/dev/null";
    if (std::system(command.c_str()) != 0) return 1;
    setenv("TARNIX_TEST_TLS_DIR", dir, 1);
  }
  setenv("SSL_CERT_FILE", (std::string(std::getenv("TARNIX_TEST_TLS_DIR")) + "/ca.pem").c_str(), 1);
  return RUN_ALL_TESTS();
}
