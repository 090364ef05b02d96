/*
 * Validates a whisper ggml model file by reading it once, front to back, in the order the loader
 * reads it: the magic number, eleven header integers, the mel filter table, the vocabulary, then
 * one record per tensor until the file ends. Reader supplies bounded reads and skips through a
 * single buffer. Checker walks the layout and checks the header before any size is derived from
 * it. It then builds from the header the full set of tensors it expects and matches each record
 * against that set. The first mismatch stops the walk as a ModelFileFault, and a read error makes
 * that fault unreadable.
 */
#include "transcribe/model_check.hpp"

#include <fcntl.h>
#include <ggml.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "common/files.hpp"
#include "transcribe/catalogue.hpp"

namespace voxtrell {
namespace {

constexpr std::uint32_t kGgmlMagic = 0x67676d6c;  // "ggml"
// ftype carries a quantisation version in its thousands: 2001 is version 2 with file type 1.
// Versions above kMaxQuantVersion are refused.
constexpr int kQuantVersionFactor = 1000;
constexpr int kMaxQuantVersion = 2;
// Fixed by whisper's input: 30 s windows of 3000 mel frames, halved by the second convolution,
// FFT bins of a 400-point window, and the token numbering of its vocabularies (English,
// multilingual, large-v3).
constexpr int kAudioCtx = 1500;
constexpr int kTextCtx = 448;
constexpr int kFftBins = 201;
constexpr int kVocabSizes[] = {51864, 51865, 51866};
constexpr int kMelCounts[] = {80, 128};
// Far above the largest published model (1280 wide, 32 layers); bounds every size computed.
constexpr int kMaxState = 8192;
// These bounds are checked on each tensor record before its dimensions or name are read, so a name
// buffer never exceeds 64 bytes.
constexpr int kMaxLayers = 128;
constexpr int kMaxDims = 4;
constexpr int kMaxNameBytes = 64;

// The header fields in the order they are stored, each a 32-bit integer copied in host byte order.
struct Hparams {
  std::int32_t n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_text_ctx, n_text_state,
      n_text_head, n_text_layer, n_mels, ftype;
};

// ne holds element counts, innermost first; entries past n_dims are filled with 1 and never read.
struct TensorSpec {
  int n_dims;
  std::array<std::int64_t, kMaxDims> ne;
  ggml_type type;
};

// The weight types of the file types whisper's tools write; the loader aborts on any other.
std::optional<ggml_type> weight_type(int ftype) {
  switch (ftype) {
    case 0: return GGML_TYPE_F32;
    case 1: return GGML_TYPE_F16;
    case 2: return GGML_TYPE_Q4_0;
    case 3: return GGML_TYPE_Q4_1;
    case 7: return GGML_TYPE_Q8_0;
    case 8: return GGML_TYPE_Q5_0;
    case 9: return GGML_TYPE_Q5_1;
    case 10: return GGML_TYPE_Q2_K;
    case 11: return GGML_TYPE_Q3_K;
    case 12: return GGML_TYPE_Q4_K;
    case 13: return GGML_TYPE_Q5_K;
    case 14: return GGML_TYPE_Q6_K;
    default: return std::nullopt;
  }
}

// Rejects values outside the enum, and enum entries whose block size is 0, before the value is
// cast and passed to ggml.
bool known_type(std::int32_t t) {
  return t >= 0 && t < GGML_TYPE_COUNT && ggml_blck_size(static_cast<ggml_type>(t)) > 0;
}

// Bytes of the tensor's data: rows times blocks per row times bytes per block. For F16 [512, 512]
// that is 512 rows × 512 one-element blocks × 2 bytes = 524288. The checked header keeps every
// factor far below any overflow.
std::uint64_t tensor_bytes(const TensorSpec& t) {
  std::uint64_t rows = 1;
  for (int i = 1; i < t.n_dims; ++i) rows *= static_cast<std::uint64_t>(t.ne[i]);
  const auto blocks = static_cast<std::uint64_t>(t.ne[0]) / static_cast<std::uint64_t>(ggml_blck_size(t.type));
  return blocks * ggml_type_size(t.type) * rows;
}

// Every tensor whisper's loader creates for these (checked) parameters, by name.
std::map<std::string, TensorSpec> expected_tensors(const Hparams& h, ggml_type wtype) {
  // Convolution weights are F16 in every quantised or F16 file and F32 only in an F32 file.
  // Biases, norms and positional embeddings are F32 in every case.
  const ggml_type vtype = wtype == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
  const std::int64_t S = h.n_audio_state, T = h.n_text_state;
  std::map<std::string, TensorSpec> out;
  // Shapes are listed innermost first, as ggml stores them; the unused dimensions stay 1.
  auto add = [&](const std::string& name, ggml_type type, std::initializer_list<std::int64_t> ne) {
    TensorSpec t{static_cast<int>(ne.size()), {1, 1, 1, 1}, type};
    std::copy(ne.begin(), ne.end(), t.ne.begin());
    out.emplace(name, t);
  };
  // The key projection gets no bias, so a tensor of that name in a file is reported as unknown.
  auto attention = [&](const std::string& p, std::int64_t n) {
    add(p + ".query.weight", wtype, {n, n});
    add(p + ".query.bias", GGML_TYPE_F32, {n});
    add(p + ".key.weight", wtype, {n, n});
    add(p + ".value.weight", wtype, {n, n});
    add(p + ".value.bias", GGML_TYPE_F32, {n});
    add(p + ".out.weight", wtype, {n, n});
    add(p + ".out.bias", GGML_TYPE_F32, {n});
  };
  auto norm = [&](const std::string& p, std::int64_t n) {
    add(p + ".weight", GGML_TYPE_F32, {n});
    add(p + ".bias", GGML_TYPE_F32, {n});
  };
  auto mlp = [&](const std::string& p, std::int64_t n) {
    norm(p + "mlp_ln", n);
    add(p + "mlp.0.weight", wtype, {n, 4 * n});
    add(p + "mlp.0.bias", GGML_TYPE_F32, {4 * n});
    add(p + "mlp.2.weight", wtype, {4 * n, n});
    add(p + "mlp.2.bias", GGML_TYPE_F32, {n});
  };

  add("encoder.positional_embedding", GGML_TYPE_F32, {S, h.n_audio_ctx});
  add("encoder.conv1.weight", vtype, {3, h.n_mels, S});
  add("encoder.conv1.bias", GGML_TYPE_F32, {1, S});
  add("encoder.conv2.weight", vtype, {3, S, S});
  add("encoder.conv2.bias", GGML_TYPE_F32, {1, S});
  norm("encoder.ln_post", S);
  // Each encoder layer adds 15 tensors and each decoder layer adds 24 (its cross-attention adds
  // 9), on top of 11 outside the layers. With 4 layers on each side that is 11 + 60 + 96 = 167
  // entries.
  for (int i = 0; i < h.n_audio_layer; ++i) {
    const std::string p = "encoder.blocks." + std::to_string(i) + ".";
    mlp(p, S);
    norm(p + "attn_ln", S);
    attention(p + "attn", S);
  }
  add("decoder.positional_embedding", GGML_TYPE_F32, {T, h.n_text_ctx});
  add("decoder.token_embedding.weight", wtype, {T, h.n_vocab});
  norm("decoder.ln", T);
  for (int i = 0; i < h.n_text_layer; ++i) {
    const std::string p = "decoder.blocks." + std::to_string(i) + ".";
    mlp(p, T);
    norm(p + "attn_ln", T);
    attention(p + "attn", T);
    norm(p + "cross_attn_ln", T);
    attention(p + "cross_attn", T);
  }
  return out;
}

std::string bytes_word(std::uint64_t n) { return std::to_string(n) + (n == 1 ? " Byte" : " Bytes"); }

// Formats a shape as "[3, 80, 512]", innermost dimension first.
std::string shape_text(int n_dims, const std::int64_t* ne) {
  std::string s = "[";
  for (int i = 0; i < n_dims; ++i) s += (i ? ", " : "") + std::to_string(ne[i]);
  return s + "]";
}

// A name from the file, shown safely: printable ASCII, everything else as \xNN.
std::string printable(const std::string& raw) {
  std::string s;
  for (unsigned char c : raw) {
    // Quote and backslash are escaped too, so a name between quotes in a message reads back
    // unambiguously; a byte 0x0a becomes \x0a.
    if (c >= 0x20 && c < 0x7f && c != '\'' && c != '\\') {
      s += static_cast<char>(c);
    } else {
      static const char hex[] = "0123456789abcdef";
      s += "\\x";
      s += hex[c >> 4];
      s += hex[c & 15];
    }
  }
  return s;
}

std::string hex32(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

// Reads the file front to back through one buffer; a read past the end fails without reading.
class Reader {
 public:
  // The buffer starts empty (length 0), so the first read fills it from offset 0. size is the
  // length fstat gave, and no read goes past it even if the file grows.
  Reader(int fd, std::uint64_t size) : fd_(fd), size_(size), buf_(64 * 1024) {}

  std::uint64_t size() const { return size_; }
  std::uint64_t offset() const { return off_; }
  std::uint64_t remaining() const { return size_ - off_; }
  int io_error() const { return io_error_; }

  // Copies n bytes from the current offset and refills the buffer whenever the offset falls
  // outside the bytes it holds. A request longer than what remains fails before anything is
  // copied. A refill that fails midway leaves part of dst written and the offset advanced.
  bool read(void* dst, std::size_t n) {
    if (n > remaining()) return false;
    auto* out = static_cast<char*>(dst);
    while (n > 0) {
      if (off_ < buf_start_ || off_ >= buf_start_ + buf_len_) {
        if (!fill()) return false;
      }
      const std::size_t k = std::min<std::uint64_t>(n, buf_start_ + buf_len_ - off_);
      std::memcpy(out, buf_.data() + (off_ - buf_start_), k);
      out += k;
      off_ += k;
      n -= k;
    }
    return true;
  }
  template <class T>
  bool value(T& v) {
    return read(&v, sizeof v);
  }
  // Moves only the offset. The skipped bytes are fetched only if a later read lands on them, so
  // the mel table and the tensor data are passed over without reading them.
  bool skip(std::uint64_t n) {
    if (n > remaining()) return false;
    off_ += n;
    return true;
  }

 private:
  bool fill() {
    ssize_t got;
    do {
      // pread at the logical offset means a skip needs no lseek. A full buffer is asked for, and
      // any positive count, even a short one, becomes the new window.
      got = ::pread(fd_, buf_.data(), buf_.size(), static_cast<off_t>(off_));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
      io_error_ = got < 0 ? errno : EIO;  // none at all: the file shrank under us
      return false;
    }
    buf_start_ = off_;
    buf_len_ = static_cast<std::uint64_t>(got);
    return true;
  }

  int fd_;
  std::uint64_t size_;
  std::uint64_t off_ = 0, buf_start_ = 0, buf_len_ = 0;
  std::vector<char> buf_;
  int io_error_ = 0;
};

class Checker {
 public:
  explicit Checker(Reader& r) : r_(r) {}

  // The order matters: the header must pass check_hparams before the weight type is dereferenced,
  // before the mel count is compared, and before expected_tensors builds its map from the layer
  // counts and widths.
  std::optional<ModelFileFault> run() {
    if (r_.size() == 0) return damaged("die Datei ist leer");
    std::uint32_t magic = 0;
    // A file shorter than four bytes fails here; an empty one has already been reported more
    // plainly.
    if (!r_.value(magic)) return cut("in der Kennung");
    if (magic != kGgmlMagic) return damaged("keine ggml-Modelldatei (Kennung " + hex32(magic) + ")");

    Hparams h{};
    std::int32_t* fields[] = {&h.n_vocab,      &h.n_audio_ctx, &h.n_audio_state, &h.n_audio_head,
                              &h.n_audio_layer, &h.n_text_ctx,  &h.n_text_state,  &h.n_text_head,
                              &h.n_text_layer,  &h.n_mels,      &h.ftype};
    for (auto* f : fields)
      if (!r_.value(*f)) return cut("in den Modellparametern");
    if (auto fault = check_hparams(h)) return fault;
    // check_hparams accepts an ftype only if weight_type maps its remainder, so this optional
    // holds a value here.
    const ggml_type wtype = *weight_type(h.ftype % kQuantVersionFactor);

    std::int32_t n_mel = 0, n_fft = 0;
    if (!r_.value(n_mel) || !r_.value(n_fft)) return cut("in den Mel-Filtern");
    // The table must be n_mels × 201 floats; its values are skipped, never read.
    if (n_mel != h.n_mels || n_fft != kFftBins)
      return damaged("Mel-Filter " + std::to_string(n_mel) + " × " + std::to_string(n_fft) + " statt " +
                     std::to_string(h.n_mels) + " × " + std::to_string(kFftBins));
    if (!r_.skip(static_cast<std::uint64_t>(n_mel) * static_cast<std::uint64_t>(n_fft) * sizeof(float)))
      return cut("in den Mel-Filtern");

    std::int32_t n_tokens = 0;
    if (!r_.value(n_tokens)) return cut("im Wortschatz");
    // A count above n_vocab is refused before the loop, so a damaged header cannot drive the walk
    // past the vocabulary size the header itself declares.
    if (n_tokens < 0 || n_tokens > h.n_vocab)
      return damaged("Wortschatz mit " + std::to_string(n_tokens) + " Einträgen (erlaubt: 0 bis " +
                     std::to_string(h.n_vocab) + ")");
    for (std::int32_t i = 0; i < n_tokens; ++i) {
      std::uint32_t len = 0;
      if (!r_.value(len)) return cut("im Wortschatz");
      // The length is checked before the skip, so a corrupt length is reported as such rather than
      // as a file that ends early.
      if (len > kMaxModelTokenBytes)
        return damaged("Eintrag " + std::to_string(i) + " des Wortschatzes ist " + bytes_word(len) +
                       " lang (erlaubt: höchstens " + std::to_string(kMaxModelTokenBytes) + ")");
      if (!r_.skip(len)) return cut("im Wortschatz");
    }

    auto expected = expected_tensors(h, wtype);
    // The loader reads the tensors back to back, without padding, until the file ends. The size
    // only speaks once every tensor record has been read: a header that promises other tensors
    // than the file holds (another ftype, another vocabulary) shows at the first record that
    // differs, not as a file of the wrong length.
    std::uint64_t implied = r_.offset();
    for (const auto& [name, t] : expected)
      implied += 12 + 4 * static_cast<std::uint64_t>(t.n_dims) + name.size() + tensor_bytes(t);
    if (auto fault = check_tensors(expected, implied)) return fault;
    // Anything after the last expected tensor is refused, and the message states the length the
    // header implies.
    if (r_.remaining() > 0)
      return damaged(bytes_word(r_.remaining()) + " zu viel am Ende der Datei (erwartet: " + bytes_word(implied) + ")");
    return std::nullopt;
  }

 private:
  // A pending read error takes precedence over the content reason: a cut caused by a failing read
  // is reported as unreadable, with the OS error, not as damage.
  std::optional<ModelFileFault> damaged(std::string reason) const {
    if (r_.io_error()) return ModelFileFault{true, files::os_error(r_.io_error())};
    return ModelFileFault{false, std::move(reason)};
  }
  // Reports the file's full size, not the offset reached, together with the part of the layout
  // where the data ran out.
  std::optional<ModelFileFault> cut(const std::string& part) const {
    return damaged("die Datei endet nach " + bytes_word(r_.size()) + " mitten " + part);
  }

  static std::optional<ModelFileFault> field_fault(const char* name, std::int32_t v, const std::string& allowed) {
    return ModelFileFault{false, std::string("Modellparameter ") + name + " = " + std::to_string(v) +
                                     " wird nicht unterstützt (erlaubt: " + allowed + ")"};
  }

  // The checks run in a fixed order, and the first failure is the one reported. Because text and
  // audio widths must be equal, the block-size test on n_audio_state covers every weight matrix,
  // including MLP rows of 4 × width.
  std::optional<ModelFileFault> check_hparams(const Hparams& h) const {
    auto one_of = [](std::int32_t v, const auto& set) { return std::find(std::begin(set), std::end(set), v) != std::end(set); };
    auto range = [](std::int32_t v, std::int32_t lo, std::int32_t hi) { return v >= lo && v <= hi; };
    if (!one_of(h.n_vocab, kVocabSizes)) return field_fault("n_vocab", h.n_vocab, "51864, 51865 oder 51866");
    if (h.n_audio_ctx != kAudioCtx) return field_fault("n_audio_ctx", h.n_audio_ctx, std::to_string(kAudioCtx));
    if (h.n_text_ctx != kTextCtx) return field_fault("n_text_ctx", h.n_text_ctx, std::to_string(kTextCtx));
    const std::string states = "1 bis " + std::to_string(kMaxState);
    const std::string layers = "1 bis " + std::to_string(kMaxLayers);
    if (!range(h.n_audio_state, 1, kMaxState)) return field_fault("n_audio_state", h.n_audio_state, states);
    if (!range(h.n_text_state, 1, kMaxState)) return field_fault("n_text_state", h.n_text_state, states);
    if (h.n_text_state != h.n_audio_state)
      return field_fault("n_text_state", h.n_text_state, "gleich n_audio_state = " + std::to_string(h.n_audio_state));
    if (!range(h.n_audio_layer, 1, kMaxLayers)) return field_fault("n_audio_layer", h.n_audio_layer, layers);
    if (!range(h.n_text_layer, 1, kMaxLayers)) return field_fault("n_text_layer", h.n_text_layer, layers);
    const std::string heads = "ein Teiler von " + std::to_string(h.n_audio_state);
    // The head count is tested for ≥ 1 before the remainder, so a zero head is refused instead of
    // dividing by zero here.
    if (h.n_audio_head < 1 || h.n_audio_state % h.n_audio_head != 0)
      return field_fault("n_audio_head", h.n_audio_head, heads);
    if (h.n_text_head < 1 || h.n_text_state % h.n_text_head != 0)
      return field_fault("n_text_head", h.n_text_head, heads);
    if (!one_of(h.n_mels, kMelCounts)) return field_fault("n_mels", h.n_mels, "80 oder 128");
    // Negative values are refused before the division. 3001 has quantisation version 3 and is
    // refused; 2008 gives Q5_0.
    const auto wtype = h.ftype >= 0 && h.ftype / kQuantVersionFactor <= kMaxQuantVersion
                           ? weight_type(h.ftype % kQuantVersionFactor)
                           : std::nullopt;
    if (!wtype) return field_fault("ftype", h.ftype, "0, 1, 2, 3 oder 7 bis 14, mit Quantisierungsversion bis 2");
    // quantised rows are whole blocks: the loader asserts that of every weight matrix
    const auto blck = ggml_blck_size(*wtype);
    if (h.n_audio_state % blck != 0)
      return field_fault("n_audio_state", h.n_audio_state,
                         std::string("ein Vielfaches von ") + std::to_string(blck) + " für " + ggml_type_name(*wtype));
    return std::nullopt;
  }

  // Reads exactly as many records as there are expected tensors, and each name must be expected
  // and not yet seen. Each record's head (dimensions, name length) is bounded before its shape and
  // name are read. The type is checked only after the name and shape match.
  std::optional<ModelFileFault> check_tensors(const std::map<std::string, TensorSpec>& expected, std::uint64_t implied) {
    const auto ended = [&] {
      return damaged("die Datei endet nach " + std::to_string(r_.size()) + " von " + bytes_word(implied));
    };
    std::map<std::string, bool> seen;
    for (std::size_t k = 1; k <= expected.size(); ++k) {
      std::int32_t n_dims = 0, name_len = 0, ttype = 0;
      // Running out of bytes anywhere in a record reports the file size against the implied
      // length.
      if (!r_.value(n_dims) || !r_.value(name_len) || !r_.value(ttype)) return ended();
      const std::string nr = "Tensor Nr. " + std::to_string(k);
      if (n_dims < 1 || n_dims > kMaxDims)
        return damaged(nr + " hat " + std::to_string(n_dims) + " Dimensionen (erlaubt: 1 bis 4)");
      if (name_len < 1 || name_len > kMaxNameBytes)
        return damaged(nr + " hat einen Namen von " + std::to_string(name_len) + " Bytes (erlaubt: 1 bis " +
                       std::to_string(kMaxNameBytes) + ")");
      std::int32_t ne32[kMaxDims] = {1, 1, 1, 1};
      for (int i = 0; i < n_dims; ++i)
        if (!r_.value(ne32[i])) return ended();
      // name_len is already within 1 to 64 here, so this allocation is bounded.
      std::string name(static_cast<std::size_t>(name_len), '\0');
      if (!r_.read(name.data(), name.size())) return ended();

      const auto it = expected.find(name);
      if (it == expected.end()) return damaged("unbekannter Tensor '" + printable(name) + "'");
      const TensorSpec& want = it->second;
      if (!seen.emplace(name, true).second) return damaged("Tensor '" + name + "' kommt mehrfach vor");
      if (n_dims != want.n_dims)
        return damaged("Tensor '" + name + "' hat " + std::to_string(n_dims) + " statt " +
                       std::to_string(want.n_dims) + " Dimensionen");
      std::int64_t ne[kMaxDims];
      std::copy(std::begin(ne32), std::end(ne32), ne);
      // Only the first n_dims entries are compared, after the file's 32-bit counts are widened to
      // the expected 64-bit ones.
      if (!std::equal(ne, ne + n_dims, want.ne.begin()))
        return damaged("Tensor '" + name + "' hat die Form " + shape_text(n_dims, ne) + " statt " +
                       shape_text(want.n_dims, want.ne.data()));
      // The type is range-checked first, so ggml_type_name is only given a value that is a real
      // ggml type.
      if (!known_type(ttype))
        return damaged("Tensor '" + name + "' hat den unbekannten Typ " + std::to_string(ttype));
      if (ttype != want.type)
        return damaged("Tensor '" + name + "' hat den Typ " + ggml_type_name(static_cast<ggml_type>(ttype)) +
                       " statt " + ggml_type_name(want.type));
      // The data is skipped by the expected size, which equals the record's own size because shape
      // and type have just matched.
      if (!r_.skip(tensor_bytes(want))) return ended();
    }
    // every expected tensor came once
    return std::nullopt;
  }

  Reader& r_;
};

}  // namespace

std::optional<ModelFileFault> find_model_file_fault(const std::filesystem::path& path) {
  // a FIFO in the model's place would hold a plain open until a writer comes
  auto opened = files::open_regular(path);
  // Failure to open is reported as unreadable, with the error text open_regular gave.
  if (!opened) return ModelFileFault{true, opened.error()};
  const int fd = *opened;
  // Closes the descriptor on every return below, including the one that hands back the Checker's
  // result.
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ModelFileFault{true, files::os_error(errno)};
  // The size from fstat bounds every read. A file that shrinks afterwards shows up as a read
  // error, not as a truncated file.
  Reader reader(fd, static_cast<std::uint64_t>(st.st_size));
  return Checker(reader).run();
}

Status check_model_for_transcription(const std::filesystem::path& path) {
  const auto fault = find_model_file_fault(path);
  if (!fault) return ok_status();
  // Unreadable and damaged faults get different wording in the middle of the message; both end
  // with the fault's reason.
  return make_error("Fehler beim Laden des Modells: Modelldatei '" + path_text(path) + "' " +
                    (fault->unreadable ? "kann nicht gelesen werden: " : "ist beschädigt: ") + fault->reason);
}

Status accept_downloaded_model(const std::filesystem::path& tmp, std::uint64_t received, std::uint64_t total,
                               const std::string& url) {
  std::optional<std::string> problem;
  // total 0 means the server sent no length, so only the content check applies. A known length
  // that was not reached, such as 100 of 200 bytes, is refused without opening the file.
  if (total > 0 && received != total) {
    problem = "Download fehlgeschlagen: " + std::to_string(received) + " von " + bytes_word(total) + " von " + url +
              " erhalten";
  } else if (const auto fault = find_model_file_fault(tmp)) {
    problem = "Download fehlgeschlagen: die Datei von " + url + " " +
              (fault->unreadable ? "kann nicht gelesen werden: " : "ist keine gültige Modelldatei: ") + fault->reason;
  }
  if (!problem) return ok_status();
  // The temporary file is removed on either failure. A removal error is ignored, so the caller
  // sees the download's own problem.
  std::error_code ignored;
  std::filesystem::remove(tmp, ignored);
  return make_error(*problem);
}

}  // namespace voxtrell
