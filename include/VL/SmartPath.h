#pragma once

#include "VL/Export.h"

#include <string>

namespace VL {

// Expands the folder token of a path so that configuration written once works everywhere:
//   "[AppDocuments]"  every occurrence becomes the user's documents folder;
//   "[Dropbox]"       every occurrence becomes the Dropbox business folder named in the
//                     Dropbox client's info.json (an "ERROR" line is logged and the path is
//                     returned unchanged when no such file is found);
//   "[BundleResources]", "[VeltraApps]", "[Temp]"  not expanded: the path is returned as it is.
// Only one kind of token is expanded per path, tested in the order "[Dropbox]", the three
// unexpanded ones, "[AppDocuments]". Never throws.
VL_EXPORT std::string resolveSmartPath(const std::string& path);

}  // namespace VL
