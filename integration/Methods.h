#pragma once
// The HTTP methods as the front end numbers them (the HTTP library's verb numbers).
namespace Integration::Method {
inline constexpr int get = 2;
inline constexpr int post = 4;
inline constexpr int put = 5;
inline constexpr int patch = 29;
}  // namespace Integration::Method
