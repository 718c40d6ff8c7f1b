// The loader's version, shown by --version and the log's banner and kept in
// the report of each run.
#pragma once

constexpr const char kVersion[] = "v0.2.0";
