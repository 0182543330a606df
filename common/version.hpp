#pragma once
// The product's name and versions. The versions come from the build (the project's VERSION in
// CMakeLists.txt, named by cmake/version.cmake) through one generated file, so a commit
// rebuilds that file alone.

namespace tsly {

inline constexpr const char* BRIDGE_NAME = "TSLY Jianying Bridge";

// The product version, "0.1.0": the health answer's, and the one in product_token().
const char* bridge_version();
// The product token, "TSLY-Jianying-Bridge/0.1.0": the Server header of the service's answers
// and the User-Agent of its requests.
const char* product_token();
// This build's own name: the product version at a release tag; between tags the version with
// the number of commits since the last tag and the commit ("0.1.0-12-g1a2b3c4d5e"), "-dirty"
// for a tree with changes.
const char* build_version();

}  // namespace tsly
