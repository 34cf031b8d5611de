#ifndef SORVANE_TESTS_FLUID_FIXTURE_H__
#define SORVANE_TESTS_FLUID_FIXTURE_H__

#include <initializer_list>
#include <vector>

#include "plugin_fixture.h"
#include "osorvanefluid.h"
#include "sorvanefluid.h"

// A registered plugin, a document and one Fluid in it; frames are made by hand.
class FluidTest : public StartedPluginTest
{
protected:
  void SetUp() override
  {
    StartedPluginTest::SetUp();
    if (HasFatalFailure())
      return;
    fluid = NewFluid(doc);
    ASSERT_NE(fluid, nullptr);
    data = Data(fluid);
  }

  static BaseObject* NewFluid(BaseDocument* into)
  {
    BaseObject* op = BaseObject::Alloc(ID_SORVANEFLUID);
    if (op != nullptr && into != nullptr)
      into->InsertObject(op, nullptr, nullptr);
    return op;
  }

  static SorvaneFluid* Data(BaseObject* op) { return op->GetNodeData<SorvaneFluid>(); }

  // A polygon object with these points (and no polygons), as a particle frame.
  static PolygonObject* MakeFrame(std::initializer_list<Vector> points)
  {
    PolygonObject* frame = PolygonObject::Alloc(static_cast<Int32>(points.size()), 0);
    if (frame == nullptr)
      return nullptr;
    Vector* w = frame->GetPointW();
    Int32 i = 0;
    for (const Vector& p : points)
      w[i++] = p;
    return frame;
  }

  // Appends frames holding 1, 2, ... count points, frame k's points at y = k.
  static void FillCache(SorvaneFluid* target, Int32 count)
  {
    for (Int32 k = 0; k < count; ++k)
    {
      PolygonObject* frame = PolygonObject::Alloc(k + 1, 0);
      ASSERT_NE(frame, nullptr);
      for (Int32 i = 0; i <= k; ++i)
        frame->GetPointW()[i] = Vector(static_cast<Float>(i), static_cast<Float>(k), 0.0);
      ASSERT_TRUE(target->frameCache.Append(frame) == maxon::OK);
    }
  }

  // The document time at frame f (the way the frame loops set it).
  void SetFrame(Float f) { doc->SetTime(BaseTime(f, static_cast<Float>(doc->GetFps()))); }

  static std::vector<Vector> Points(const BaseObject* op)
  {
    const auto* po = static_cast<const PointObject*>(op);
    const Vector* p = po->GetPointR();
    return std::vector<Vector>(p, p + po->GetPointCount());
  }

  static Bool Alive(Int64 persistentId) { return sorvanehost::FindNode(persistentId) != nullptr; }

  BaseObject* fluid = nullptr;
  SorvaneFluid* data = nullptr;
};

#endif
