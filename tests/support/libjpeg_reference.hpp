#pragma once
// Plain libjpeg, used by the tests and the benchmark as the yardstick for the program's JPEG writer: an
// encoder of red-green-blue pixels with the settings the program promises, and a decoder that reports what
// a file holds. Header-only so both can include it.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <vector>
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

namespace tarnix::testing {

namespace detail {
struct JumpingErrors {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};
inline void jump_out(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JumpingErrors*>(cinfo->err)->jump, 1);
}
inline void say_nothing(j_common_ptr) {}

struct EncodeJob {
  jpeg_compress_struct cinfo;
  JumpingErrors errors;
  unsigned char* out;
  unsigned long out_size;
};

// Only trivially destructible state in the frame that calls setjmp.
inline bool run_encode(EncodeJob* job, const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height,
                       int quality) {
  job->cinfo.err = jpeg_std_error(&job->errors.pub);
  job->errors.pub.error_exit = jump_out;
  job->errors.pub.output_message = say_nothing;
  if (setjmp(job->errors.jump) != 0) {
    jpeg_destroy_compress(&job->cinfo);
    return false;
  }
  jpeg_create_compress(&job->cinfo);
  jpeg_mem_dest(&job->cinfo, &job->out, &job->out_size);
  job->cinfo.image_width = width;
  job->cinfo.image_height = height;
  job->cinfo.input_components = 3;
  job->cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&job->cinfo);
  jpeg_set_quality(&job->cinfo, quality, TRUE);
  for (int i = 0; i < job->cinfo.num_components; ++i) {
    job->cinfo.comp_info[i].h_samp_factor = 1;
    job->cinfo.comp_info[i].v_samp_factor = 1;
  }
  jpeg_start_compress(&job->cinfo, TRUE);
  while (job->cinfo.next_scanline < height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb + std::size_t{job->cinfo.next_scanline} * width * 3);
    jpeg_write_scanlines(&job->cinfo, &row, 1);
  }
  jpeg_finish_compress(&job->cinfo);
  jpeg_destroy_compress(&job->cinfo);
  return true;
}

struct DecodeJob {
  jpeg_decompress_struct cinfo;
  JumpingErrors errors;
};

struct DecodedHeader {
  std::uint32_t width;
  std::uint32_t height;
  int components;
  int sampling[4][2];
  int quant_table_of[4];
  std::uint16_t quant_tables[2][64];  // natural (row by row) order
  bool has_quant_table[2];
  bool jfif;
  bool adobe;
  bool progressive;
  bool arithmetic;
  J_COLOR_SPACE color_space;
};

inline bool run_decode(DecodeJob* job, const std::uint8_t* bytes, std::size_t size, DecodedHeader* header,
                       std::uint8_t* rgb, std::size_t rgb_capacity) {
  job->cinfo.err = jpeg_std_error(&job->errors.pub);
  job->errors.pub.error_exit = jump_out;
  job->errors.pub.output_message = say_nothing;
  if (setjmp(job->errors.jump) != 0) {
    jpeg_destroy_decompress(&job->cinfo);
    return false;
  }
  jpeg_create_decompress(&job->cinfo);
  jpeg_mem_src(&job->cinfo, bytes, static_cast<unsigned long>(size));
  jpeg_read_header(&job->cinfo, TRUE);
  jpeg_decompress_struct& c = job->cinfo;
  header->width = c.image_width;
  header->height = c.image_height;
  header->components = c.num_components;
  for (int i = 0; i < c.num_components && i < 4; ++i) {
    header->sampling[i][0] = c.comp_info[i].h_samp_factor;
    header->sampling[i][1] = c.comp_info[i].v_samp_factor;
    header->quant_table_of[i] = c.comp_info[i].quant_tbl_no;
  }
  for (int t = 0; t < 2; ++t) {
    header->has_quant_table[t] = c.quant_tbl_ptrs[t] != nullptr;
    if (c.quant_tbl_ptrs[t]) std::memcpy(header->quant_tables[t], c.quant_tbl_ptrs[t]->quantval, 64 * 2);
  }
  header->jfif = c.saw_JFIF_marker;
  header->adobe = c.saw_Adobe_marker;
  header->progressive = c.progressive_mode;
  header->arithmetic = c.arith_code;
  header->color_space = c.jpeg_color_space;
  c.out_color_space = JCS_RGB;
  jpeg_start_decompress(&c);
  if (std::size_t{c.output_width} * c.output_height * 3 > rgb_capacity) {
    jpeg_destroy_decompress(&c);
    return false;
  }
  while (c.output_scanline < c.output_height) {
    JSAMPROW row = rgb + std::size_t{c.output_scanline} * c.output_width * 3;
    jpeg_read_scanlines(&c, &row, 1);
  }
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  return true;
}
}  // namespace detail

// libjpeg on red-green-blue rows: baseline, quality with forced baseline tables, every sampling factor 1.
inline std::optional<std::vector<std::uint8_t>> reference_jpeg(const std::vector<std::uint8_t>& rgb,
                                                               std::uint32_t width, std::uint32_t height,
                                                               int quality) {
  detail::EncodeJob job{};
  // After a failure libjpeg may have moved the buffer without telling: it is left alone.
  if (!detail::run_encode(&job, rgb.data(), width, height, quality)) return std::nullopt;
  std::vector<std::uint8_t> bytes(job.out, job.out + job.out_size);
  std::free(job.out);
  return bytes;
}

struct DecodedJpeg {
  detail::DecodedHeader header;
  std::vector<std::uint8_t> rgb;
};

// Decodes a file expected to be at most `width` × `height`.
inline std::optional<DecodedJpeg> decode_jpeg(std::span<const std::uint8_t> bytes, std::uint32_t width,
                                              std::uint32_t height) {
  DecodedJpeg decoded{};
  decoded.rgb.resize(std::size_t{width} * height * 3);
  detail::DecodeJob job{};
  if (!detail::run_decode(&job, bytes.data(), bytes.size(), &decoded.header, decoded.rgb.data(),
                          decoded.rgb.size())) {
    return std::nullopt;
  }
  return decoded;
}

}  // namespace tarnix::testing
