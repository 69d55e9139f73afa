// Test keys and signatures made at test time by the real minisign program:
// a fresh unencrypted key pair per signer, signatures in either form. Nothing
// of it is kept in the tree. A missing minisign fails the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "util/base64.hpp"

namespace orvane::testing {

class MinisignSigner {
 public:
  explicit MinisignSigner(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    run("minisign -G -W -p " + quoted(dir_ / "key.pub") + " -s " + quoted(dir_ / "key.sec") + " > /dev/null");
    pad_key_id_comment();
  }

  // minisign writes the comment's key id without leading zeros, so the key
  // file's length would vary with the key; the comment gets all 16 digits
  // (nothing reads the comment).
  void pad_key_id_comment() const {
    const std::string text = read(dir_ / "key.pub");
    const auto line_end = text.find('\n');
    const auto id_start = text.rfind(' ', line_end) + 1;
    const std::string id = text.substr(id_start, line_end - id_start);
    if (id.size() >= 16) return;
    std::ofstream(dir_ / "key.pub", std::ios::binary | std::ios::trunc)
        << text.substr(0, id_start) << std::string(16 - id.size(), '0') << text.substr(id_start);
  }

  // The public key file's text, and the same as one base64 line.
  std::string public_key_file() const { return read(dir_ / "key.pub"); }
  std::string public_key_base64() const { return util::base64_encode(public_key_file()); }

  // The ".minisig" text for these bytes; `legacy` signs the bytes themselves
  // instead of their digest.
  std::string sign(const std::string& bytes, bool legacy = false, const std::string& trusted = "") const {
    auto data = dir_ / ("data-" + std::to_string(counter_++));
    {
      std::ofstream out(data, std::ios::binary);
      out << bytes;
    }
    std::string command = "minisign -S -s " + quoted(dir_ / "key.sec") + " -m " + quoted(data) + " -x " +
                          quoted(data.string() + ".minisig");
    if (legacy) command += " -l";
    if (!trusted.empty()) command += " -t " + quoted(trusted);
    run(command + " > /dev/null");
    return read(data.string() + ".minisig");
  }

 private:
  static std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }
  static void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("minisign failed: " + command);
  }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::filesystem::path dir_;
  mutable int counter_ = 0;
};

}  // namespace orvane::testing
