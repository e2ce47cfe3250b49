// Failure texts shared by the payload and tool drivers.
#pragma once

namespace vbx {

inline constexpr const char* kFileVerifyError = "File verify error";
inline constexpr const char* kFileExtractError = "File extract error";

}  // namespace vbx
