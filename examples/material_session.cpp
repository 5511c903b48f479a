// A material-module session as the suite's applications run it: a product is
// opened, its material library is browsed, materials are applied and the
// product saved, with the trace switched on from the environment. The trace
// names, levels and run-time changes are the ones such a session uses.
//
//   KelMatTrace=1 ./kelmat_demo
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <list>
#include <random>
#include <string>

#include "DemoObjects.h"
#include "KelEnv.h"
#include "KelMatDumpWrapper.h"
#include "KelMatTrace.h"
#include "KelMatTraceFixedHeader.h"
#include "KelMatTracePrivate.h"

using namespace KelMatTraceConst;

namespace {

// The module's own traces, next to the four ready-made vtrace ones.
KelMatTrace cacheTrace(MAT_CACHE, VERBOSE);
KelMatTrace applyTrace(MAT_APPLY, INFO);
KelMatTrace browserTrace(MAT_BROWSER, INFO);
KelMatTrace commandTrace(MAT_COMMAND, WARNING);
KelMatTrace modelTrace(KelMatNewModel, VERBOSE);

struct Material {
  const char* name;
  const char* family;
  double roughness;
  const char* texture;  // null: none
};

const Material kLibrary[] = {
    {"Brushed Aluminium", "Metals", 0.35, "alu_brushed.png"},
    {"Chrome", "Metals", 0.05, nullptr},
    {"Red Paint", "Paints", 0.20, nullptr},
    {"Tinted Glass", "Glass", 0.02, "glass_tint.png"},
};

void BrowseLibrary() {
  browserTrace.Log(__FILE__, __LINE__) << "material library \"Showroom\" opened" << std::endl;
  browserTrace.BeginMultiLine();
  browserTrace << "Showroom: " << std::size(kLibrary) << " materials" << std::endl;
  const char* family = "";
  for (const Material& m : kLibrary) {
    if (std::string(family) != m.family) {
      if (*family != '\0') browserTrace.EndMultiLine();
      family = m.family;
      browserTrace << "family " << family << std::endl;
      browserTrace.BeginMultiLine();
    }
    browserTrace << m.name << ": roughness " << m.roughness << ", texture "
                 << (m.texture != nullptr ? m.texture : "none") << std::endl;
  }
  browserTrace.EndMultiLine();
  browserTrace.EndMultiLine();

  cacheTrace.Log(__FILE__, __LINE__)
      << "cache filled: " << std::size(kLibrary) << " materials, 2 textures" << std::endl;
  cacheTrace.Log(__FILE__, __LINE__) << "texture alu_brushed.png: 512x512, 1 MiB" << std::endl;
}

void ApplyMaterials(demo::Component& product, demo::Component& door, demo::Component& hood,
                    KelPathElement& selection, KelOmbObjectInContext& doorInContext) {
  commandTrace.Log(MAT_COMMAND, INFO, __FILE__, __LINE__)
      << "command \"Apply Material\" started" << std::endl;
  applyTrace.Log(__FILE__, __LINE__) << KelMatDumpWrapper<KelPathElement>(&selection);
  applyTrace.Log(__FILE__, __LINE__) << KelMatDumpWrapper<KelOmbObjectInContext>(&doorInContext);
  // The dumps take the trace itself, so each comes first after Log().
  applyTrace.Log(__FILE__, __LINE__)
      << KelMatDumpWrapper<KelIAlias>(door.Alias()) << ": Red Paint applied" << std::endl;

  // A caller's block: the object's alias continues the open line.
  applyTrace.Log(__FILE__, __LINE__);
  applyTrace.BeginMultiLine();
  applyTrace << "replacing the material of" << std::endl;
  applyTrace << KelMatDumpWrapper<KelBaseUnknown>(hood.Object());
  applyTrace << ": Chrome -> Brushed Aluminium" << std::endl;
  applyTrace.EndMultiLine();

  commandTrace.Log(__FILE__, __LINE__)
      << "Hood already carried a material; it was replaced" << std::endl;
  vtrace::error.Log(__FILE__, __LINE__) << "Tinted Glass: texture glass_tint.png not found, "
                                        << "shading without it" << std::endl;
  vtrace::out.Log(__FILE__, __LINE__)
      << KelMatDumpWrapper<KelIAlias>(product.Alias()) << ": visualisation refreshed" << std::endl;
}

void SaveProduct(demo::Component& product, const std::string& traceFile) {
  // The save is traced into a file of its own, then tracing returns to
  // standard output.
  vtrace::info.Log(__FILE__, __LINE__) << "tracing the save into " << traceFile << std::endl;
  KelMatTracePrivate::SetTraceOutputFile(traceFile.c_str());
  modelTrace.Log(__FILE__, __LINE__)
      << KelMatDumpWrapper<KelIAlias>(product.Alias()) << ": writing materials" << std::endl;
  modelTrace.Log(__FILE__, __LINE__) << "3 applied materials, 1 texture reference" << std::endl;
  vtrace::warning.Log(__FILE__, __LINE__)
      << "texture glass_tint.png saved as a broken link" << std::endl;
  vtrace::info.Log(__FILE__, __LINE__) << "product saved" << std::endl;
  KelMatTracePrivate::SetTraceOutputFile("");

  vtrace::info.Log(__FILE__, __LINE__)
      << "back on standard output; " << traceFile << " held (removed now):" << std::endl;
  {
    std::ifstream saved(traceFile, std::ios::binary);
    KelMatTraceFixedHeader quoted(&std::cout, "    | ");
    quoted << saved.rdbuf();
  }
  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::path(traceFile).parent_path(), ignored);
}

std::string SaveTraceFile() {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::path dir =
      fs::temp_directory_path(error) / ("kelmat-demo-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir, error);
  return (dir / "material_save.log").string();
}

}  // namespace

int main() {
  const char* names = KelGetEnv("KelMatTrace");
  if (names == nullptr) {
    std::printf("%s\n",
                "Tracing is off: set KelMatTrace=1 (scripts/demo does) to see the session.");
  }

  vtrace::info.Log(__FILE__, __LINE__) << "material session started" << std::endl;
  vtrace::out.Log(__FILE__, __LINE__)
      << "trace names \"" << (names != nullptr ? names : "") << "\", time stamps "
      << (KelGetEnv("MAT_NO_TIME_TRACE") ? "off" : "on") << std::endl;

  // The product opened: Roadster, with a body instance holding the door, and
  // a hood directly below the root.
  auto* product = new demo::Component("Roadster", "Product");
  auto* body = new demo::Component("Body.1", "Instance");
  auto* door = new demo::Component("Door", "Part");
  auto* hood = new demo::Component("Hood", "Part");
  auto* doorShape = new demo::Component("Door_Shape", "Representation");
  auto* selection = new demo::SelectionPath({product->Object(), body->Object(), door->Object()});
  auto* doorInContext = new demo::ObjectInContext(product, {body, door}, doorShape, door);
  modelTrace.Log(__FILE__, __LINE__) << "product Roadster opened: body, door and hood" << std::endl;

  BrowseLibrary();
  ApplyMaterials(*product, *door, *hood, *selection, *doorInContext);

  // Only warnings and errors for the heavy part; verbose and info lines of
  // this stretch are dropped.
  vtrace::warning.Log(__FILE__, __LINE__)
      << "trace level raised to WARNING for the rendering pass" << std::endl;
  KelMatTracePrivate::SetActiveTraceLevel(WARNING);
  cacheTrace.Log(__FILE__, __LINE__) << "rendering tile 1 of 64" << std::endl;  // dropped
  applyTrace.Log(__FILE__, __LINE__) << "tile shaded" << std::endl;             // dropped
  commandTrace.Log(__FILE__, __LINE__) << "rendering pass took longer than 2 s" << std::endl;
  KelMatTracePrivate::SetActiveTraceLevel(VERBOSE);
  vtrace::out.Log(__FILE__, __LINE__) << "trace level back to VERBOSE" << std::endl;

  SaveProduct(*product, SaveTraceFile());

  doorInContext->Release();
  selection->Release();
  for (demo::Component* c : {product, body, door, hood, doorShape}) c->Release();
  vtrace::info.Log(__FILE__, __LINE__)
      << "material session closed, host objects left: " << demo::LiveObjects() << std::endl;
  return demo::LiveObjects() == 0 ? 0 : 1;
}
