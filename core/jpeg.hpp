#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

namespace tarnix {

// How the rows handed to the JPEG writer are laid out.
enum class JpegPixels {
  Rgb,   // 3 bytes a pixel: red, green, blue
  Bgrx,  // 4 bytes a pixel: blue, green, red and a byte that is not read
};

// A picture given row by row, top to bottom, each row asked for once. `row` runs between the encoder's own
// calls, so it must not throw; the row it gives must stay readable until the next row is asked for.
struct JpegSource {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  JpegPixels pixels = JpegPixels::Rgb;
  const std::uint8_t* (*row)(void* context, std::uint32_t y) noexcept = nullptr;
  void* context = nullptr;
};

// The bytes of one JPEG file. libjpeg writes into a buffer that grows by realloc, which moves a large block
// by remapping its pages: no zero-filled buffer and no copy on the way to the caller.
class JpegBytes {
 public:
  JpegBytes() = default;
  explicit JpegBytes(std::span<const std::uint8_t> bytes);
  JpegBytes(JpegBytes&& other) noexcept;
  JpegBytes& operator=(JpegBytes&& other) noexcept;
  ~JpegBytes();

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  bool operator==(const JpegBytes& other) const;

 private:
  friend std::variant<JpegBytes, std::string> write_jpeg(const JpegSource& source, int quality);
  JpegBytes(std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t* data_ = nullptr;  // from malloc
  std::size_t size_ = 0;
};

// Baseline JFIF at `quality` (1 to 100, scaling the standard tables), luma and chroma at full resolution,
// no marker besides JFIF's. Gives the file's bytes or the encoder's own message.
std::variant<JpegBytes, std::string> write_jpeg(const JpegSource& source, int quality);

}  // namespace tarnix
