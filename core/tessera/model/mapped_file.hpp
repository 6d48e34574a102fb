// A whole file mapped read-only into memory, as shared bytes: the mapping
// lives as long as any handle or slice of it.
#pragma once

#include <string>
#include <system_error>

#include "tessera/model/bytes.hpp"

namespace tessera::model {

struct MapFileError {
    enum class Stage { Open, Map } stage;
    std::error_code code;
};

// Maps `path`; throws MapFileError naming the step that failed. An empty
// file gives empty bytes.
SharedBytes map_file(const std::string& path);

}  // namespace tessera::model
