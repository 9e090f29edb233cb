// Build step: turns a file into a C++ byte array, either Brotli-compressed
// (pages) or decoded from PNG to raw RGBA (icons).
//   embed brotli <input> <output.cpp> <symbol>
//   embed rgba <input.png> <output.cpp> <symbol> <width> <height>

#include <brotli/encode.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <QImage>

namespace {

int usage() {
  std::fprintf(stderr, "usage: embed brotli|rgba <input> <output.cpp> <symbol> [width height]\n");
  return 2;
}

bool write_array(const std::string& path, const std::string& symbol, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << "// Generated at build time; do not edit.\n#include <cstddef>\n#include <cstdint>\n\n";
  out << "extern const std::uint8_t " << symbol << "[];\nextern const std::size_t " << symbol << "_size;\n";
  out << "alignas(4) const std::uint8_t " << symbol << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out << "\n";
    out << unsigned{bytes[i]} << ",";
  }
  if (bytes.empty()) out << "0";
  out << "\n};\nconst std::size_t " << symbol << "_size = " << bytes.size() << ";\n";
  return bool(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return usage();
  std::string mode = argv[1], input = argv[2], output = argv[3], symbol = argv[4];
  std::vector<unsigned char> bytes;

  if (mode == "brotli") {
    std::ifstream in(input, std::ios::binary);
    if (!in) return std::fprintf(stderr, "embed: cannot read %s\n", input.c_str()), 1;
    std::vector<unsigned char> raw((std::istreambuf_iterator<char>(in)), {});
    std::size_t size = BrotliEncoderMaxCompressedSize(raw.size());
    bytes.resize(size ? size : 16);
    size = bytes.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, raw.size(), raw.data(),
                               &size, bytes.data()))
      return std::fprintf(stderr, "embed: cannot compress %s\n", input.c_str()), 1;
    bytes.resize(size);
  } else if (mode == "rgba") {
    if (argc != 7) return usage();
    QImage image;
    if (!image.load(QString::fromStdString(input), "PNG"))
      return std::fprintf(stderr, "embed: cannot decode %s\n", input.c_str()), 1;
    if (image.width() != std::stoi(argv[5]) || image.height() != std::stoi(argv[6]))
      return std::fprintf(stderr, "embed: %s is %dx%d, expected %sx%s\n", input.c_str(), image.width(), image.height(),
                          argv[5], argv[6]),
             1;
    image = image.convertToFormat(QImage::Format_RGBA8888);
    for (int y = 0; y < image.height(); ++y) {
      const uchar* row = image.constScanLine(y);
      bytes.insert(bytes.end(), row, row + image.width() * 4);
    }
  } else {
    return usage();
  }
  if (!write_array(output, symbol, bytes)) return std::fprintf(stderr, "embed: cannot write %s\n", output.c_str()), 1;
  return 0;
}
