/*
 * Inflates an embedded Brotli page into a string by streaming it through a 16 KiB stack buffer.
 */
#include "main/shell/assets.hpp"

#include <brotli/decode.h>

#include <memory>

namespace sorvane::shell {

Result<std::string> brotli_decompress(std::span<const std::uint8_t> compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return fail("cannot create a Brotli decoder");

  std::string out;
  const std::uint8_t* in = compressed.data();
  std::size_t in_left = compressed.size();
  std::uint8_t buffer[16384];
  for (;;) {
    std::uint8_t* next_out = buffer;
    std::size_t out_left = sizeof buffer;
    auto result = BrotliDecoderDecompressStream(decoder.get(), &in_left, &in, &out_left, &next_out, nullptr);
    // Output is appended before the result is checked, so bytes written in the same step as
    // success or failure are kept.
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - out_left);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      // Data after a complete stream is refused, not ignored.
      if (in_left != 0) return fail("trailing bytes after the Brotli stream");
      return out;
    }
    // The buffer filled up: loop again to take more output from the input that is left.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // All input was used without reaching the stream's end.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return fail("truncated Brotli stream");
    return fail(std::string("corrupt Brotli stream: ") +
                BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())));
  }
}

}  // namespace sorvane::shell
