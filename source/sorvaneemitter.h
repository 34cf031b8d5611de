#ifndef SORVANE_SORVANEEMITTER_H__
#define SORVANE_SORVANEEMITTER_H__

#include "c4d.h"

// The Emitter object: names the host object (its source) through whose shape fluid enters the
// simulation of the linked Scene. All its state is in its parameter container.
class SorvaneEmitter : public ObjectData
{
public:
  ~SorvaneEmitter() override = default;

  Bool Init(GeListNode* node) override;

  static NodeData* Alloc();
};

#endif
