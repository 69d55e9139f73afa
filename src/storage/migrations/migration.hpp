// One built-in schema migration: its version, its script and whether it runs
// inside a transaction. The transaction choice is a property of the script,
// stated where the script is written, never guessed from its text.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace orvane::storage::migrations {

enum class Transaction : std::uint8_t {
  Immediate,  // BEGIN IMMEDIATE … COMMIT around the script and its record
  None,       // runs statement by statement; needed where a PRAGMA must take effect
};

struct Migration {
  std::string_view version;  // three decimal digits
  std::string_view script;
  Transaction transaction = Transaction::Immediate;
};

// The groups of the built-in list, in version order; each lives in its own file.
std::span<const Migration> migrations_001_to_010();
std::span<const Migration> migrations_011_to_028();
std::span<const Migration> migrations_031_to_045();
std::span<const Migration> migrations_046_to_054();
std::span<const Migration> migrations_055_to_055();
std::span<const Migration> migrations_056_to_056();
std::span<const Migration> migrations_057_to_057();

}  // namespace orvane::storage::migrations
