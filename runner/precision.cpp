/*
 * Tells whether oneDNN's instruction set suits a precision, and writes and reads the text table of
 * activation ranges that int8 runs need. The writer puts out the hash in the one form the reader
 * takes. The reader loads both files whole, parses the table line by line and hashes the model
 * only after every line has parsed, so a malformed line is reported before a wrong model.
 */
#include "runner/precision.h"

#include <dnnl.hpp>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

namespace runner {

bool cpu_runs_natively(precision p) {
  using isa = dnnl::cpu_isa;
  switch (p) {
    case precision::f32:
    case precision::int8_emulated: return true;
    case precision::int8: {
      // The sets are compared by equality, not by order, so one not listed here, even a richer
      // one, counts as not native. The effective set also honours a limit put on oneDNN, as by
      // ONEDNN_MAX_CPU_ISA.
      const isa effective = dnnl::get_effective_cpu_isa();
      return effective == isa::avx2_vnni || effective == isa::avx512_core_vnni || effective == isa::avx512_core_bf16 ||
             effective == isa::avx512_core_amx;
    }
    case precision::bf16: {
      const isa effective = dnnl::get_effective_cpu_isa();
      return effective == isa::avx512_core_bf16 || effective == isa::avx512_core_amx;
    }
  }
  return false;
}

uint64_t model_bytes_hash(std::string_view bytes) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : bytes) {
    // Without the cast a signed char would be sign-extended: byte 0x80 would flip the upper 56
    // bits as well.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

namespace {

std::string hex_of(uint64_t value) {
  std::ostringstream out;
  out << std::hex;
  // The width holds for the next output only; 0x1f becomes 000000000000001f.
  out.width(16);
  out.fill('0');
  out << value;
  return out.str();
}

// The whole file, or none when it cannot be read.
std::optional<std::string> file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

}  // namespace

std::string activation_table_format(const activation_table& table, std::string_view comment) {
  std::ostringstream out;
  out << "# " << comment << "\n";
  out << "model " << hex_of(table.model_hash) << "\n";
  out.precision(9);  // every float read back as written
  for (const activation_range& r : table.ranges) out << r.lowest << ' ' << r.highest << ' ' << r.node << "\n";
  return out.str();
}

result<activation_table> activation_table_read(const std::string& table_path, const std::string& model_path) {
  const std::optional<std::string> text = file_text(table_path);
  if (!text) return fail("cannot read activation table '" + table_path + "'");
  const std::optional<std::string> model = file_text(model_path);
  if (!model) return fail("cannot read model file '" + model_path + "'");
  activation_table table;
  bool has_hash = false;
  std::istringstream lines(*text);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    const std::string where = "activation table '" + table_path + "' line " + std::to_string(number);
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    if (!has_hash) {
      std::string word, hex;
      // Sixteen hex digits are exactly 64 bits, so std::stoull below can neither throw nor
      // overflow.
      if (!(fields >> word >> hex) || word != "model" || hex.size() != 16 ||
          hex.find_first_not_of("0123456789abcdef") != std::string::npos)
        return fail(where + ": expected 'model' and the model's 16-digit hash");
      table.model_hash = std::stoull(hex, nullptr, 16);
      has_hash = true;
      continue;
    }
    activation_range r;
    // The last test allows trailing blanks but no further word: '-0.5 3 conv1' passes, '-0.5 3
    // conv1 x' fails, and so does '2 1 conv1', whose bounds are out of order.
    if (!(fields >> r.lowest >> r.highest >> r.node) || !(r.highest > 0) || !(r.lowest <= r.highest) ||
        !(fields >> std::ws).eof())
      return fail(where + ": expected '<lowest> <highest> <node>' with highest positive");
    table.ranges.push_back(std::move(r));
  }
  if (!has_hash) return fail("activation table '" + table_path + "' names no model");
  if (table.model_hash != model_bytes_hash(*model))
    return fail("activation table '" + table_path + "' was measured for another model than '" + model_path + "'");
  return table;
}

}  // namespace runner
