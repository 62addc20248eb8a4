// Reduced-precision runs of a model: which precisions the CPU runs natively, and the activation ranges that int8
// convolutions quantize their inputs with, as a calibration over sample inputs measured them and as they are kept
// in a small text file beside the model.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runner/status.h"

namespace runner {

// The arithmetic of a model's convolutions. int8: inputs quantized per tensor (u8 when the calibration never saw a
// negative value, else s8), weights per output channel (s8), sums in int32, results dequantized to float, so that
// their post-ops and every other operation stay float. int8_emulated: the same quantized inputs and weights, with
// 8-bit u8 inputs, multiplied and summed exactly in float convolutions: what a CPU with int8 dot products computes,
// for measuring int8's accuracy on CPUs without them (where oneDNN's int8 kernels take 7-bit inputs, below).
// bf16: convolutions read and write bfloat16 values and weights and sum in float, and the pooling, eltwise, binary,
// resampling and concatenation steps between them keep their values in bfloat16; the model's inputs and outputs,
// and the steps oneDNN has no bfloat16 kernel for, stay float (one conversion each way).
enum class precision { f32, int8, int8_emulated, bf16 };

// Whether oneDNN reports an instruction set for `p` on this CPU: int8 dot products (VNNI, AVX-VNNI or AMX) for
// int8; bfloat16 dot products (AVX512_BF16 or AMX) for bf16; always for f32. oneDNN runs int8 without them too, but
// more slowly than f32, with 16-bit intermediate sums that may saturate; bf16 without them is emulated or
// unimplemented.
bool cpu_runs_natively(precision p);

// The values one convolution node reads, over a calibration's runs.
struct activation_range {
  std::string node;   // the convolution node's name
  float lowest = 0;   // the smallest value seen
  float highest = 0;  // the largest magnitude used for the scale: the largest seen, or a high quantile of it
};

// The activation ranges of one model, and the hash of the model file they were measured for.
struct activation_table {
  uint64_t model_hash = 0;
  std::vector<activation_range> ranges;
};

// The hash that ties a table to its model file's bytes (64-bit FNV-1a).
uint64_t model_bytes_hash(std::string_view bytes);

// The table's text form: a comment line, "model <16 hex digits>", then one "<lowest> <highest> <node>" per line.
std::string activation_table_format(const activation_table& table, std::string_view comment);

// Reads the table at `table_path` and checks it against the model file at `model_path`: fails, naming the file,
// when either cannot be read, a line is malformed, or the hash is not that of the model's bytes.
result<activation_table> activation_table_read(const std::string& table_path, const std::string& model_path);

}  // namespace runner
