#pragma once
// Brotli's uncompressed form (RFC 7932): the bytes are kept as they are inside uncompressed
// meta-blocks, so a standard decoder returns them unchanged. Used for files that do not shrink.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace voxtrell::shell {

class BitWriter {
 public:
  void bits(std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) {
      if (used_ == 0) out_.push_back('\0');
      if ((value >> i) & 1u) out_.back() = static_cast<char>(out_.back() | (1u << used_));
      used_ = (used_ + 1) % 8;
    }
  }
  void align() { used_ = 0; }
  void bytes(std::string_view b) { out_.append(b); }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  int used_ = 0;
};

inline std::string brotli_stored_form(std::string_view data) {
  constexpr std::size_t kMaxBlock = std::size_t{1} << 24;
  BitWriter w;
  w.bits(0, 1);  // WBITS = 16
  while (!data.empty()) {
    const std::size_t n = data.size() < kMaxBlock ? data.size() : kMaxBlock;
    const std::uint32_t len = static_cast<std::uint32_t>(n - 1);
    // the fewest nibbles (4, 5 or 6) that hold MLEN - 1
    const int nibbles = len < (1u << 16) ? 4 : len < (1u << 20) ? 5 : 6;
    w.bits(0, 1);                                          // ISLAST = 0
    w.bits(static_cast<std::uint32_t>(nibbles - 4), 2);  // MNIBBLES
    w.bits(len, nibbles * 4);                              // MLEN - 1
    w.bits(1, 1);                                          // ISUNCOMPRESSED
    w.align();
    w.bytes(data.substr(0, n));
    data.remove_prefix(n);
  }
  w.bits(1, 1);  // ISLAST
  w.bits(1, 1);  // ISLASTEMPTY
  return w.take();
}

}  // namespace voxtrell::shell
