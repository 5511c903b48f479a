// A short session for the lnav test: every level, a statement of two lines, a
// nested multi-line block, and headers with and without a location.
#include <iostream>

#include "KelMatTrace.h"

int main() {
  KelMatTrace cache(KelMatTraceConst::MAT_CACHE, KelMatTraceConst::INFO);
  vtrace::out.Log("/src/material/Viewer.cpp", 12) << "viewer opened" << std::endl;
  vtrace::info.Log("Viewer.cpp", 40) << "loading library\nlibrary loaded" << std::endl;
  cache.Log("C:\\src\\material\\MaterialCache.cpp", 77);
  cache.BeginMultiLine();
  cache << "cache contents\nSteel_Brushed\n";
  cache.BeginMultiLine();
  cache << "roughness 0.35 ; metallic [1]\n";
  cache.EndMultiLine();
  cache << "Oak_Varnished\n";
  cache.EndMultiLine();
  vtrace::warning.Log("Shading.cpp", 0) << "shader cache miss" << std::endl;
  vtrace::error.Log("", 5) << "no location" << std::endl;
  return 0;
}
