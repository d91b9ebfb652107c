// silent_dns ADDRESS: a name server on UDP port 53 of ADDRESS that takes every question and never answers,
// as a name server behind a broken link seems to. Prints "ready" once it listens and "asked" at its first
// question; runs until it is stopped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: silent_dns ADDRESS\n");
    return 2;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  if (inet_pton(AF_INET, argv[1], &address.sin_addr) != 1) {
    std::fprintf(stderr, "silent_dns: not an IPv4 address: %s\n", argv[1]);
    return 2;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::perror("silent_dns: cannot listen on port 53");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  bool asked = false;
  char question[512];
  for (;;) {
    if (recv(fd, question, sizeof question, 0) >= 0 && !asked) {
      asked = true;
      std::printf("asked\n");
      std::fflush(stdout);
    }
  }
}
