#include "core/jpeg.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
// jpeglib.h needs FILE and size_t declared first.
#include <jerror.h>
#include <jpeglib.h>

namespace tarnix {

namespace {

// libjpeg reports a fatal error by calling error_exit, which must not return. We jump back to the one
// function that called into the library, and keep the message for the caller.
struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void leave_on_error(j_common_ptr cinfo) {
  auto* manager = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, manager->message);
  std::longjmp(manager->jump, 1);
}

// Warnings would go to stderr by default; the encoder has nothing to tell anyone.
void keep_quiet(j_common_ptr) {}

// Writes into a malloc'd buffer that the caller frees, so nothing is lost when libjpeg gives up halfway.
struct Destination {
  jpeg_destination_mgr pub;
  std::uint8_t* buffer;
  std::size_t capacity;
};

void start_output(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
  dest->buffer = static_cast<std::uint8_t*>(std::malloc(dest->capacity));
  if (dest->buffer == nullptr) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
  dest->pub.next_output_byte = dest->buffer;
  dest->pub.free_in_buffer = dest->capacity;
}

// Called when the buffer is full (free_in_buffer is 0): the whole buffer has been written.
boolean grow_output(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
  const std::size_t used = dest->capacity;
  auto* grown = static_cast<std::uint8_t*>(std::realloc(dest->buffer, used * 2));
  if (grown == nullptr) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);  // the old buffer stays ours to free
  dest->buffer = grown;
  dest->capacity = used * 2;
  dest->pub.next_output_byte = grown + used;
  dest->pub.free_in_buffer = used;
  return TRUE;
}

void finish_output(j_compress_ptr) {}

// Everything the library touches lives here, in the caller's frame: after the jump no local of the
// function that called setjmp is read, and no object with a destructor is jumped over.
struct Job {
  jpeg_compress_struct cinfo;
  ErrorManager error;
  Destination dest;
  const JpegSource* source;
  int quality;
};

// The only function that calls into libjpeg. Its frame holds nothing with a destructor.
bool run_job(Job* job) noexcept {
  jpeg_compress_struct* cinfo = &job->cinfo;
  cinfo->err = jpeg_std_error(&job->error.pub);
  job->error.pub.error_exit = leave_on_error;
  job->error.pub.output_message = keep_quiet;
  job->error.message[0] = '\0';
  if (setjmp(job->error.jump) != 0) {
    jpeg_destroy_compress(&job->cinfo);
    return false;
  }
  jpeg_create_compress(cinfo);
  cinfo->dest = &job->dest.pub;

  const JpegSource* source = job->source;
  cinfo->image_width = source->width;
  cinfo->image_height = source->height;
  if (source->pixels == JpegPixels::Bgrx) {
    cinfo->input_components = 4;
    cinfo->in_color_space = JCS_EXT_BGRX;
  } else {
    cinfo->input_components = 3;
    cinfo->in_color_space = JCS_RGB;
  }
  jpeg_set_defaults(cinfo);  // YCbCr, JFIF marker, standard Huffman tables, sequential
  jpeg_set_quality(cinfo, job->quality, TRUE);
  for (int i = 0; i < cinfo->num_components; ++i) {
    cinfo->comp_info[i].h_samp_factor = 1;
    cinfo->comp_info[i].v_samp_factor = 1;
  }
  jpeg_start_compress(cinfo, TRUE);
  while (cinfo->next_scanline < cinfo->image_height) {
    // libjpeg only reads the rows it is given; its row type just lacks the const.
    JSAMPROW row = const_cast<JSAMPROW>(source->row(source->context, cinfo->next_scanline));
    jpeg_write_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_compress(cinfo);
  jpeg_destroy_compress(cinfo);
  return true;
}

}  // namespace

JpegBytes::JpegBytes(std::span<const std::uint8_t> bytes)
    : data_(static_cast<std::uint8_t*>(std::malloc(std::max<std::size_t>(bytes.size(), 1)))),
      size_(bytes.size()) {
  if (data_ == nullptr) throw std::bad_alloc();
  if (size_ != 0) std::memcpy(data_, bytes.data(), size_);
}

JpegBytes::JpegBytes(JpegBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

JpegBytes& JpegBytes::operator=(JpegBytes&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

JpegBytes::~JpegBytes() {
  std::free(data_);
}

bool JpegBytes::operator==(const JpegBytes& other) const {
  return size_ == other.size_ && (size_ == 0 || std::memcmp(data_, other.data_, size_) == 0);
}

std::variant<JpegBytes, std::string> write_jpeg(const JpegSource& source, int quality) {
  Job job{};
  job.source = &source;
  job.quality = quality;
  job.dest.pub.init_destination = start_output;
  job.dest.pub.empty_output_buffer = grow_output;
  job.dest.pub.term_destination = finish_output;
  // About half a byte a pixel holds most screen pictures without growing.
  job.dest.capacity = std::max<std::size_t>(std::size_t{source.width} * source.height / 2, 64 * 1024);
  if (!run_job(&job)) {
    std::free(job.dest.buffer);
    return std::string(job.error.message);
  }
  return JpegBytes(job.dest.buffer, job.dest.capacity - job.dest.pub.free_in_buffer);
}

}  // namespace tarnix
