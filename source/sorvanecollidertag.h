#ifndef SORVANE_SORVANECOLLIDERTAG_H__
#define SORVANE_SORVANECOLLIDERTAG_H__

#include "c4d.h"

// The Collider tag: makes the object it sits on an obstacle in the simulation of the linked
// Scene. All its state is in its parameter container.
class SorvaneCollisionTagData : public TagData
{
public:
  ~SorvaneCollisionTagData() override = default;

  Bool Init(GeListNode* node) override;

  static NodeData* Alloc();
};

#endif
