// libFuzzer target: loads arbitrary bytes as a scene file with the plugin registered, evaluates
// each Fluid once and frees the document. Built only with SORVANE_FUZZ (tools/fuzz-scenes.sh).
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <vector>

#include "c4d.h"
#include "sorvane/hostcontrol.h"

#include "main.h"
#include "osorvanefluid.h"
#include "sorvanefluid.h"

#ifndef SORVANE_FUZZ_SOURCE_ROOT
#error "SORVANE_FUZZ_SOURCE_ROOT must name the source tree (its res/ holds the resources)"
#endif

namespace
{

bool Start()
{
  static bool done = false;
  static bool ok = false;
  if (done)
    return ok;
  done = true;
  sorvanehost::SetModuleFolder(SORVANE_FUZZ_SOURCE_ROOT);
  ok = PluginStart();
  // The libraries, so loaded particle groups and ids are fed as the host would.
  PluginMessage(C4DPL_LOADLIBRARIES, nullptr);
  return ok;
}

void EvaluateFluids(BaseObject* op)
{
  for (; op != nullptr; op = op->GetNext())
  {
    if (op->GetType() == ID_SORVANEFLUID)
      sorvanehost::Evaluate(op);
    EvaluateFluids(op->GetDown());
  }
}

// A scene whose Fluid caches particle-like frames (points, no polygons) with colours, feeds a
// particle group (its link and ids) and drives an Instance object, written to path as a seed.
void WriteParticleSeed(const char* path)
{
  BaseDocument* doc = BaseDocument::Alloc();
  BaseObject* op = BaseObject::Alloc(ID_SORVANEFLUID);
  if (doc == nullptr || op == nullptr || sorvanehost::AddParticleMaster(doc) == nullptr)
    __builtin_trap();
  doc->InsertObject(op, nullptr, nullptr);
  op->GetDataInstance()->SetInt32(SORVANEFLUID_SOLVER, SORVANEFLUID_SOLVER_FLIP);
  op->GetDataInstance()->SetBool(SORVANEFLUID_THINKING_PARTICLES, true);
  SorvaneFluid* fluid = op->GetNodeData<SorvaneFluid>();
  for (Int32 k = 1; k <= 3; ++k)
  {
    PolygonObject* frame = PolygonObject::Alloc(k * 4, 0);
    if (frame == nullptr)
      __builtin_trap();
    for (Int32 i = 0; i < k * 4; ++i)
      frame->GetPointW()[i] = Vector(i, k, 0.5 * i);
    if (fluid->frameCache.Append(frame) != maxon::OK)
      __builtin_trap();
  }
  for (Int32 i = 1; i <= 4; ++i)
    if (fluid->particleColors.Append(Vector32(0.25f * i, 0.5f, 1.0f)) != maxon::OK)
      __builtin_trap();
  // The last frame, then the middle one: the group holds more particles than the ids name.
  for (const Float frame : {2.0, 1.0})
  {
    doc->SetTime(BaseTime(frame, static_cast<Float>(doc->GetFps())));
    sorvanehost::Evaluate(op);
  }
  DescriptionCommand press{DescID(SORVANEFLUID_CREATE_RENDER_INSTANCES)};
  op->Message(MSG_DESCRIPTION_COMMAND, &press);
  if (fluid->particleIds.GetCount() != 8 || fluid->particleGroupLink->GetLinkId() == 0 ||
      doc->GetFirstObject()->GetNext()->GetType() != Oinstance)
    __builtin_trap();
  std::string error;
  if (!sorvanehost::SaveDocumentFile(doc, path, &error))
  {
    std::fprintf(stderr, "cannot write %s: %s\n", path, error.c_str());
    std::exit(1);
  }
  BaseDocument::Free(doc);
}

} // namespace

// SORVANE_FUZZ_PARTICLE_SEED=FILE: write the particle seed scene to FILE and end.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  if (const char* path = std::getenv("SORVANE_FUZZ_PARTICLE_SEED"))
  {
    if (!Start())
      __builtin_trap();
    WriteParticleSeed(path);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static const bool started = Start();
  if (!started)
    __builtin_trap();

  const Int64 nodesBefore = sorvanehost::GetLiveCounts().nodes;
  const std::vector<UChar> bytes(data, data + size);
  std::string error;
  BaseDocument* doc = sorvanehost::LoadDocument(bytes, &error);
  if (doc != nullptr)
  {
    EvaluateFluids(doc->GetFirstObject());
    BaseDocument::Free(doc);
  }
  // Whatever the bytes held, the load and the document's end break no rule of the host and leave
  // no node behind.
  const std::vector<std::string> misuse = sorvanehost::GetContractLog();
  if (!misuse.empty())
  {
    std::fprintf(stderr, "host contract: %s\n", misuse.front().c_str());
    std::abort();
  }
  const Int64 nodesAfter = sorvanehost::GetLiveCounts().nodes;
  if (nodesAfter != nodesBefore)
  {
    std::fprintf(stderr, "%lld nodes still alive after the document was freed\n", static_cast<long long>(nodesAfter - nodesBefore));
    std::abort();
  }
  // Keep the capture log from growing over millions of runs.
  sorvanehost::ResetCapture();
  return 0;
}
