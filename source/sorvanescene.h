#ifndef SORVANE_SORVANESCENE_H__
#define SORVANE_SORVANESCENE_H__

#include "c4d.h"

// The Scene object: stands for one simulation. It carries no data; the Fluid, the Emitters and
// the Collider tags link to it to say which simulation they belong to.
class SorvaneScene : public ObjectData
{
public:
  ~SorvaneScene() override = default;

  static NodeData* Alloc();
};

#endif
