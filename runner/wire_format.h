// A reader of the protocol buffer wire format over bytes held elsewhere (the mapped model file): fields come out one
// at a time as their number and either an integer or a view of their bytes, so that nothing is copied until the
// loader knows where it goes. Groups (wire types 3 and 4, which ONNX never writes) are refused.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <vector>

namespace runner::wire {

enum class wire_type : uint8_t { varint = 0, fixed64 = 1, bytes = 2, fixed32 = 5 };

struct field {
  uint32_t number = 0;
  wire_type type = wire_type::varint;
  uint64_t integer = 0;   // varint, fixed64 and fixed32 fields
  std::string_view data;  // length-delimited fields
};

class reader {
 public:
  explicit reader(std::string_view bytes) : at_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  // The next field into `f`; false at the end of the bytes or on malformed ones (then failed() says which).
  bool next(field& f) {
    if (at_ == end_ || failed_) return false;
    uint64_t tag = 0;
    if (!varint(tag) || (tag >> 3) == 0 || (tag >> 3) > 0x1fffffff) return fail();
    f.number = static_cast<uint32_t>(tag >> 3);
    switch (tag & 7) {
      case 0: f.type = wire_type::varint; return varint(f.integer) || fail();
      case 1: f.type = wire_type::fixed64; return fixed(f.integer, 8) || fail();
      case 5: f.type = wire_type::fixed32; return fixed(f.integer, 4) || fail();
      case 2: {
        f.type = wire_type::bytes;
        uint64_t length = 0;
        if (!varint(length) || length > static_cast<uint64_t>(end_ - at_)) return fail();
        f.data = std::string_view(at_, static_cast<size_t>(length));
        at_ += length;
        return true;
      }
      default: return fail();
    }
  }

  bool failed() const { return failed_; }

 private:
  bool varint(uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 64 && at_ != end_; shift += 7) {
      const auto byte = static_cast<uint8_t>(*at_++);
      out |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;  // cut off, or longer than ten bytes
  }
  bool fixed(uint64_t& out, size_t bytes) {
    if (static_cast<size_t>(end_ - at_) < bytes) return false;
    unsigned char little[8] = {};
    std::memcpy(little, at_, bytes);
    out = 0;
    for (size_t k = bytes; k-- > 0;) out = (out << 8) | little[k];
    at_ += bytes;
    return true;
  }
  bool fail() {
    failed_ = true;
    return false;
  }

  const char* at_;
  const char* end_;
  bool failed_ = false;
};

inline float float_of(uint64_t bits) {
  const auto narrow = static_cast<uint32_t>(bits);
  float v;
  std::memcpy(&v, &narrow, sizeof v);
  return v;
}
inline double double_of(uint64_t bits) {
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// Appends the values of a repeated scalar field, packed (one length-delimited field) or not (one field each), as
// `Target`: varints as the integer the field declares (int32 fields keep their low 32 bits), fixed32 as float,
// fixed64 as double. A field of another wire type is not this one (it is skipped, as an unknown field would be);
// false when packed values are cut off.
template <typename Target>
bool append_repeated(const field& f, std::vector<Target>& out) {
  static_assert(std::endian::native == std::endian::little, "packed floats are copied as the file holds them");
  constexpr bool is_float = std::is_same_v<Target, float>;
  constexpr bool is_double = std::is_same_v<Target, double>;
  const auto one = [&](uint64_t v) {
    if constexpr (is_float) {
      out.push_back(float_of(v));
    } else if constexpr (is_double) {
      out.push_back(double_of(v));
    } else {
      out.push_back(static_cast<Target>(v));
    }
  };
  const wire_type element = is_float ? wire_type::fixed32 : is_double ? wire_type::fixed64 : wire_type::varint;
  if (f.type == element) {
    one(f.integer);
    return true;
  }
  if (f.type != wire_type::bytes) return true;
  if constexpr (is_float || is_double) {
    constexpr size_t width = is_float ? 4 : 8;
    if (f.data.size() % width != 0) return false;
    const size_t count = f.data.size() / width;
    const size_t start = out.size();
    if (count == 0) return true;
    out.resize(start + count);
    std::memcpy(out.data() + start, f.data.data(), f.data.size());  // little endian, as the machine
    return true;
  } else {
    const char* p = f.data.data();
    const char* end = p + f.data.size();
    while (p != end) {
      uint64_t v = 0;
      int shift = 0;
      for (;; shift += 7) {
        if (p == end || shift >= 64) return false;
        const auto byte = static_cast<uint8_t>(*p++);
        v |= static_cast<uint64_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) break;
      }
      one(v);
    }
    return true;
  }
}

}  // namespace runner::wire
