// Heavy headers shared by most translation units; precompiled once.
#pragma once
#include <boost/asio.hpp>
#include <nlohmann/json.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
