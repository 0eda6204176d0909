// A file of given text under the temporary directory, removed with the
// object. Loaders take paths, and a std::tmpfile has none. The name carries
// a random part so suites running at once, natively and under Wine, never
// share a file.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

namespace velmora::testing {

class TempFile {
 public:
  explicit TempFile(std::string_view stem, std::string_view text = "")
      : path_((std::filesystem::temp_directory_path() /
               (std::string(stem) + "_" + std::to_string(std::random_device{}()) + "_" +
                std::to_string(counter_++) + ".ihx"))
                  .string()) {
    Write(text);
  }
  ~TempFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  void Write(std::string_view text) const {
    std::ofstream(path_, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  const std::string& path() const { return path_; }

 private:
  static inline unsigned counter_ = 0;
  std::string path_;
};

}  // namespace velmora::testing
