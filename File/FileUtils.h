#pragma once

#include <string>

// Path texts. Both '/' and '\' count as separators when reading a path; paths are written with
// the native separator.
namespace Quorix::FileUtils {

// Every separator becomes the native one and runs of them become one; a leading pair (a network
// path) stays a pair.
std::string normalizePath(const std::string& path);
std::string addTrailingSeparator(const std::string& path);
// Up to and including the last separator.
std::string directoryPart(const std::string& path);
// After the last separator; the whole text when there is none.
std::string fileNamePart(const std::string& path);
// After the last '.' of the file name, without it; empty when there is none.
std::string extension(const std::string& path);

} // namespace Quorix::FileUtils
