/*
 * Computes digests, similarity hashes, UUIDs and the hex and base64 encodings for SQL calls. Each
 * registered entry is a hash_entry instantiation that passes its own name to
 * evaluate_hash_function, which checks the argument count, turns the first argument into a byte
 * view and dispatches on the name. The decoders report failures as plain strings, and the
 * dispatcher adds the function name to them. The state kept between calls here is the uuidv7
 * millisecond and counter, guarded by a mutex.
 */
#include "sql/functions/hash_functions.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <bit>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_set>

#include "common/clock.h"
#include "common/random.h"
#include "sql/functions/function_families.h"

namespace morvel::sql {
namespace hash_functions {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts the alphabet at compile time: 'A' maps to 0, '/' to 63, and every byte outside the
// alphabet to -1. '=' is among the latter, so the decoder has to recognise padding before it looks
// a byte up.
constexpr std::array<int8_t, 256> make_base64_values() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kBase64Alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> kBase64Values = make_base64_values();

// Returns 0 to 15, or -1 for a byte that is no hex digit; both cases are accepted, so 'b' and 'B'
// give 11.
int hex_digit_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte shown as the character it is in Latin-1, quoted; control characters escaped.
std::string quoted_byte(uint8_t c) {
  std::string out = "'";
  if (c == '\'' || c == '\\') {
    out += '\\';
    out += static_cast<char>(c);
  } else if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0)) {
    out += fmt::format("\\u{{{:x}}}", c);
  } else if (c < 0x80) {
    out += static_cast<char>(c);
  } else {
    // Bytes from 0xa0 up are written as two-byte UTF-8, so the message stays valid text: 0xe9
    // becomes 0xc3 0xa9.
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
  out += '\'';
  return out;
}

// `out` must have room for the whole digest, 32 bytes for SHA-256 and 16 for MD5. A libcrypto
// failure is thrown, not returned as a Result like the argument errors.
void digest(const EVP_MD* md, ByteView in, unsigned char* out) {
  unsigned int len = 0;
  if (EVP_Digest(in.data(), in.size(), out, &len, md, nullptr) != 1) {
    throw std::runtime_error("libcrypto digest failed");
  }
}

std::string uuid_text(const std::array<uint8_t, 16>& b) {
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping: 32 digits and 4 hyphens,
    // the 36 characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kLowerHex[b[i] >> 4];
    out += kLowerHex[b[i] & 0xf];
  }
  return out;
}

// The process-wide uuidv7 state: last millisecond used and the 42-bit counter.
struct Uuid7State {
  std::mutex mutex;
  uint64_t millis = 0;
  uint64_t counter = 0;
  // Marks the first call, which must seed the counter even if the clock reads 0 and so does not
  // exceed the initial millis.
  bool started = false;
};
Uuid7State& uuid7_state() {
  static Uuid7State state;
  return state;
}

constexpr uint64_t kCounterMax = (uint64_t{1} << 42) - 1;
// Seeds use 41 of the 42 bits, so at least 2^41 increments remain within a millisecond before the
// counter passes kCounterMax.
uint64_t seed_counter() { return random_u64() & ((uint64_t{1} << 41) - 1); }

ExecutorError argument_error(std::string_view name, std::string message) {
  return invalid_argument_error(name, std::move(message));
}

// Byte input: nullopt for NULL; TEXT as its UTF-8 bytes.
Result<std::optional<ByteView>, ExecutorError> byte_input(std::string_view name, const SqlValue& v,
                                                          bool text_only) {
  // The view points into the memory of `v` and is valid only while the argument lives. With
  // text_only set, a Blob takes the error branch like any other type.
  ByteView bytes;
  if (v.is_null()) return std::optional<ByteView>();
  if (const auto* t = v.get_if<SqlValueKind::Text>()) {
    bytes = as_bytes(*t);
  } else if (const auto* b = v.get_if<SqlValueKind::Blob>(); b && !text_only) {
    bytes = *b;
  } else {
    return unexpected(argument_error(
        name,
        fmt::format("expected {}, got {}", text_only ? "Text" : "Text or Blob", v.type_name())));
  }
  // An input of exactly kHashInputLimit bytes is still accepted.
  if (bytes.size() > kHashInputLimit) {
    return unexpected(argument_error(name, fmt::format("input exceeds {} bytes", kHashInputLimit)));
  }
  return std::optional<ByteView>(bytes);
}

enum class Format { Hex, Base64 };

Result<std::optional<Format>, ExecutorError> format_argument(std::string_view name,
                                                             const SqlValue& v) {
  if (v.is_null()) return std::optional<Format>();
  const auto* t = v.get_if<SqlValueKind::Text>();
  if (t == nullptr) return unexpected(argument_error(name, "format must be Text"));
  // Only ASCII letters are folded, so 'HEX' and 'Base64' match; the error below quotes the format
  // as it was given.
  std::string lower = *t;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
  if (lower == "hex") return std::optional<Format>(Format::Hex);
  if (lower == "base64") return std::optional<Format>(Format::Base64);
  return unexpected(argument_error(name, fmt::format("unsupported format '{}'", *t)));
}

// Names not listed count as taking one argument, including unknown ones, which
// evaluate_hash_function rejects at its end.
size_t expected_count(std::string_view name) {
  if (name == "encode" || name == "decode" || name == "hamming_distance") return 2;
  if (name == "uuidv7" || name == "gen_random_uuid") return 0;
  return 1;
}

// A string literal cannot be a template argument, so the names are passed as the named constant
// arrays below.
template <const char* Name>
ScalarResult hash_entry(std::span<SqlValue> args, const RowContext&) {
  return evaluate_hash_function(Name, args);
}

constexpr char k_sha256[] = "sha256";
constexpr char k_md5[] = "md5";
constexpr char k_simhash[] = "simhash";
constexpr char k_hamming_distance[] = "hamming_distance";
constexpr char k_gen_random_uuid[] = "gen_random_uuid";
constexpr char k_uuidv7[] = "uuidv7";
constexpr char k_hex[] = "hex";
constexpr char k_unhex[] = "unhex";
constexpr char k_encode[] = "encode";
constexpr char k_decode[] = "decode";

}  // namespace hash_functions

std::string hex_upper(ByteView bytes) {
  using namespace hash_functions;
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kUpperHex[bytes[i] >> 4];
    out[2 * i + 1] = kUpperHex[bytes[i] & 0xf];
  }
  return out;
}

Result<Bytes, std::string> decode_hex(std::string_view text) {
  using namespace hash_functions;
  // Rejecting odd lengths first keeps text[i + 1] in range below. Empty text passes and decodes to
  // no bytes.
  if (text.size() % 2 != 0) return unexpected(std::string("Odd number of digits"));
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit_value(static_cast<uint8_t>(text[i]));
    // Positions in the messages are zero-based byte offsets: "0g" reports 'g' at position 1.
    if (hi < 0) {
      return unexpected(fmt::format("Invalid character {} at position {}",
                                    quoted_byte(static_cast<uint8_t>(text[i])), i));
    }
    const int lo = hex_digit_value(static_cast<uint8_t>(text[i + 1]));
    if (lo < 0) {
      return unexpected(fmt::format("Invalid character {} at position {}",
                                    quoted_byte(static_cast<uint8_t>(text[i + 1])), i + 1));
    }
    out[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string encode_base64(ByteView bytes) {
  using namespace hash_functions;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Three bytes form a 24-bit number that is cut into four 6-bit symbols, highest bits first.
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    out += kBase64Alphabet[n >> 18];
    out += kBase64Alphabet[(n >> 12) & 63];
    out += kBase64Alphabet[(n >> 6) & 63];
    out += kBase64Alphabet[n & 63];
  }
  const size_t rest = bytes.size() - i;
  // One leftover byte gives two symbols and "==", two give three symbols and "=". The byte 0x4d
  // becomes n = 0x4d0000, hence indexes 19 and 16, and the output "TQ==".
  if (rest > 0) {
    uint32_t n = uint32_t{bytes[i]} << 16;
    if (rest == 2) n |= uint32_t{bytes[i + 1]} << 8;
    out += kBase64Alphabet[n >> 18];
    out += kBase64Alphabet[(n >> 12) & 63];
    out += rest == 2 ? kBase64Alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<Bytes, std::string> decode_base64(std::string_view text) {
  using namespace hash_functions;
  // The length test guarantees whole groups of four, so text[q + k] stays in range. Whitespace is
  // refused up front and gets this message instead of the one for an invalid symbol.
  if (text.size() % 4 != 0 || text.find_first_of(" \t\n\f\r") != std::string_view::npos) {
    return unexpected(std::string("base64 must be padded and contain no whitespace"));
  }
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  const auto invalid = [](uint8_t b, size_t offset) {
    return unexpected(fmt::format("Invalid symbol {}, offset {}.", b, offset));
  };
  for (size_t q = 0; q < text.size(); q += 4) {
    const bool last = q + 4 == text.size();
    uint32_t n = 0;
    size_t symbols = 0;
    std::optional<size_t> first_pad;
    for (size_t k = 0; k < 4; ++k) {
      const auto b = static_cast<uint8_t>(text[q + k]);
      // Padding counts only in the third or fourth place of the last group. Anywhere else '='
      // falls through to the table, whose -1 makes it an invalid symbol.
      if (b == '=' && last && k >= 2) {
        if (!first_pad) first_pad = q + k;
        continue;
      }
      // A symbol after padding is blamed on the first '=': "TQ=A" reports symbol 61 at offset 2.
      if (first_pad) return invalid('=', *first_pad);
      const int8_t v = kBase64Values[b];
      if (v < 0) return invalid(b, q + k);
      n = n << 6 | static_cast<uint32_t>(v);
      ++symbols;
    }
    if (symbols == 4) {
      out.push_back(static_cast<uint8_t>(n >> 16));
      out.push_back(static_cast<uint8_t>(n >> 8));
      out.push_back(static_cast<uint8_t>(n));
      continue;
    }
    // 2 symbols carry one byte and 4 unused bits, 3 symbols two bytes and 2 unused bits.
    const unsigned unused = symbols == 2 ? 4 : 2;
    // The unused low bits must be zero, so that two different texts cannot decode to the same
    // bytes. "TQ==" passes, but in "TR==" the 'R' has value 17, whose low four bits are 1, and
    // symbol 82 at offset 1 is reported.
    if ((n & ((1u << unused) - 1)) != 0) {
      const size_t offset = q + symbols - 1;
      return unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                    static_cast<uint8_t>(text[offset]), offset));
    }
    n >>= unused;
    if (symbols == 3) {
      out.push_back(static_cast<uint8_t>(n >> 8));
      out.push_back(static_cast<uint8_t>(n));
    } else {
      out.push_back(static_cast<uint8_t>(n));
    }
  }
  return out;
}

// Builds a 64-bit fingerprint in which each distinct token votes on every bit, so texts that share
// most tokens tend to differ in few bits, which hamming_distance counts. Token order has no
// effect, and text without tokens gives 0.
int64_t simhash(std::string_view text) {
  using namespace hash_functions;
  std::unordered_set<std::string_view> seen;
  std::array<int64_t, 64> votes{};
  size_t i = 0;
  // Other bytes, such as a vertical tab or the bytes of a non-ASCII space, belong to tokens.
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
  };
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    // Trailing whitespace ends here; without the break an empty token would vote.
    if (i == start) break;
    const std::string_view token = text.substr(start, i - start);
    // Repeats do not add weight: "a a b" has the same fingerprint as "a b". The set holds views
    // into `text`, so no token is copied.
    if (!seen.insert(token).second) continue;
    unsigned char md[EVP_MAX_MD_SIZE];
    digest(EVP_sha256(), as_bytes(token), md);
    uint64_t h = 0;
    // The first eight digest bytes are read highest first, so the result does not depend on the
    // machine's byte order.
    for (int k = 0; k < 8; ++k) h = h << 8 | md[k];
    for (int k = 0; k < 64; ++k) votes[k] += (h >> k & 1) != 0 ? 1 : -1;
  }
  uint64_t result = 0;
  for (int k = 0; k < 64; ++k) {
    // A bit needs a strict majority; two tokens that disagree on it sum to 0 and leave it clear.
    if (votes[k] > 0) result |= uint64_t{1} << k;
  }
  return static_cast<int64_t>(result);
}

std::string uuid_v4_text() {
  using namespace hash_functions;
  std::array<uint8_t, 16> b{};
  fill_random(b);
  // The high half of byte 6 holds version 4 and the top two bits of byte 8 the variant 10; the
  // other 122 bits stay random.
  b[6] = static_cast<uint8_t>(0x40 | (b[6] & 0x0f));
  b[8] = static_cast<uint8_t>(0x80 | (b[8] & 0x3f));
  return uuid_text(b);
}

std::string uuid_v7_text() {
  using namespace hash_functions;
  uint64_t millis = 0;
  uint64_t counter = 0;
  {
    Uuid7State& s = uuid7_state();
    std::lock_guard lock(s.mutex);
    // The clock is read under the lock, so calls see it in the order in which they update the
    // state. A time before 1970 is raised to 0, since a negative value cast to unsigned would
    // become a huge millisecond that later readings could not pass.
    const auto now = static_cast<uint64_t>(std::max<int64_t>(wall_now_millis(), 0));
    if (!s.started || now > s.millis) {
      s.millis = now;
      s.counter = seed_counter();
      s.started = true;
    } else if (++s.counter > kCounterMax) {
      ++s.millis;
      s.counter = seed_counter();
    }
    millis = s.millis;
    counter = s.counter;
  }
  std::array<uint8_t, 16> b{};
  // Bytes 0 to 11 are overwritten below, which leaves bytes 12 to 15 random.
  fill_random(b);
  // The low 48 bits of the millisecond go first, highest byte first, so sorting the texts sorts
  // them by time.
  for (int k = 0; k < 6; ++k) b[k] = static_cast<uint8_t>(millis >> (40 - 8 * k));
  // The counter's 42 bits: 4 beside the version, 8, 6 beside the variant, then 24.
  b[6] = static_cast<uint8_t>(0x70 | ((counter >> 38) & 0x0f));
  b[7] = static_cast<uint8_t>(counter >> 30);
  b[8] = static_cast<uint8_t>(0x80 | ((counter >> 24) & 0x3f));
  b[9] = static_cast<uint8_t>(counter >> 16);
  b[10] = static_cast<uint8_t>(counter >> 8);
  b[11] = static_cast<uint8_t>(counter);
  return uuid_text(b);
}

FunctionResult evaluate_hash_function(std::string_view name, FunctionArgs args) {
  using namespace hash_functions;
  const size_t want = expected_count(name);
  // This check is what permits indexing args[0] and args[1] below.
  if (args.size() != want) {
    return unexpected(
        argument_error(name, fmt::format("expected {} argument(s), got {}", want, args.size())));
  }
  if (name == "uuidv7") return SqlValue::text(uuid_v7_text());
  if (name == "gen_random_uuid") return SqlValue::text(uuid_v4_text());
  if (name == "hamming_distance") {
    // NULL is tested before the types, so a NULL beside a Text gives NULL and not an error.
    if (args[0].is_null() || args[1].is_null()) return SqlValue::null();
    const auto* a = args[0].get_if<SqlValueKind::BigInt>();
    const auto* b = args[1].get_if<SqlValueKind::BigInt>();
    if (a == nullptr || b == nullptr) {
      return unexpected(argument_error(name, "arguments must be BigInt"));
    }
    // Counts the differing bits, 0 to 64: 5 and 3 differ in binary 110, which gives 2.
    // std::popcount takes unsigned types only, hence the casts.
    return SqlValue::integer(std::popcount(static_cast<uint64_t>(*a) ^ static_cast<uint64_t>(*b)));
  }
  const bool text_only = name == "simhash" || name == "unhex" || name == "decode";
  auto input_r = byte_input(name, args[0], text_only);
  if (!input_r) return unexpected(std::move(input_r).error());
  // Returns before the format is looked at, so encode(NULL, 'xyz') is NULL although that format is
  // unsupported.
  if (!input_r->has_value()) return SqlValue::null();
  const ByteView in = **input_r;
  if (name == "sha256") {
    Bytes out(32);
    digest(EVP_sha256(), in, out.data());
    return SqlValue::blob(std::move(out));
  }
  if (name == "md5") {
    unsigned char md[EVP_MAX_MD_SIZE];
    digest(EVP_md5(), in, md);
    // The digest comes back as hex text here, whereas sha256 returns its 32 raw bytes as a Blob.
    return SqlValue::text(to_hex(ByteView(md, 16)));
  }
  if (name == "hex") return SqlValue::text(hex_upper(in));
  if (name == "simhash") return SqlValue::big_int(simhash(as_string_view(in)));
  if (name == "unhex") {
    auto r = decode_hex(as_string_view(in));
    if (!r) return unexpected(argument_error(name, std::move(r).error()));
    return SqlValue::blob(std::move(*r));
  }
  if (name == "encode" || name == "decode") {
    auto format_r = format_argument(name, args[1]);
    if (!format_r) return unexpected(std::move(format_r).error());
    if (!format_r->has_value()) return SqlValue::null();
    const Format format = **format_r;
    if (name == "encode") {
      return SqlValue::text(format == Format::Hex ? to_hex(in) : encode_base64(in));
    }
    auto r =
        format == Format::Hex ? decode_hex(as_string_view(in)) : decode_base64(as_string_view(in));
    if (!r) return unexpected(argument_error(name, std::move(r).error()));
    return SqlValue::blob(std::move(*r));
  }
  return unexpected(unsupported_function(std::string(name)));
}

// The name in quotes decides which SQL name is bound, the k_ array which branch of
// evaluate_hash_function runs, so the two must agree. A further function also needs a catalogue
// entry, a branch there and, unless it takes one argument, a line in expected_count.
void register_hash_functions(FunctionRegistryBuilder& r) {
  using namespace hash_functions;
  r.eager("sha256", hash_entry<k_sha256>);
  r.eager("md5", hash_entry<k_md5>);
  r.eager("simhash", hash_entry<k_simhash>);
  r.eager("hamming_distance", hash_entry<k_hamming_distance>);
  r.eager("gen_random_uuid", hash_entry<k_gen_random_uuid>);
  r.eager("uuidv7", hash_entry<k_uuidv7>);
  r.eager("hex", hash_entry<k_hex>);
  r.eager("unhex", hash_entry<k_unhex>);
  r.eager("encode", hash_entry<k_encode>);
  r.eager("decode", hash_entry<k_decode>);
}

}  // namespace morvel::sql
