// Reading and writing NumPy .npy files that hold a little-endian float32 array in C order.
// The header is parsed as the Python dict literal it is; anything else (object arrays, other
// dtypes, Fortran order, truncated data, unknown format versions) is refused with a clear error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The parsed header of an .npy file.
struct NpyHeader {
  int major_version = 0;
  int minor_version = 0;
  std::string descr;  // e.g. "<f4"
  bool fortran_order = false;
  std::vector<uint64_t> shape;
  size_t data_offset = 0;  // bytes from the file start to the first array element
};

struct NpyFloatArray {
  std::vector<uint64_t> shape;
  std::vector<float> data;  // contiguous, C order
};

// Parses the header at the start of `bytes` (which may hold more than the header). Checks the
// magic, the version (1.0 or 2.0) and the dict's keys, but not the dtype. Returns nullopt and sets
// `error` when the header is malformed.
std::optional<NpyHeader> parse_npy_header(std::string_view bytes, std::string* error = nullptr);

// Reads a whole .npy file that holds a '<f4' array in C order. Trailing bytes after the array
// are ignored (as NumPy does); fewer bytes than the shape needs is an error.
std::optional<NpyFloatArray> read_npy_float32(const std::string& path, std::string* error = nullptr);

// The complete header block (magic, version 1.0, length, dict, padding, newline) for a 2-D
// '<f4' C-order array; its length is a multiple of 64 (128 bytes for any realistic shape).
std::string npy_float32_header(uint64_t rows, uint64_t cols);

// Writes rows x cols floats (C order) as a version 1.0 .npy file: to `path` + ".tmp" first, then
// renamed over `path`. Returns false and sets `error` on failure (the old file stays).
bool write_npy_float32(const std::string& path, uint64_t rows, uint64_t cols, const float* data,
                       std::string* error = nullptr);
