#ifndef SORVANE_MAKECOMMANDS_H__
#define SORVANE_MAKECOMMANDS_H__

#include "c4d.h"

// "New Scene": lays out a Scene object with a linked Fluid and Emitter under it, as one undo step.
class MakeSceneCommand : public CommandData
{
public:
  ~MakeSceneCommand() override = default;

  Bool Execute(BaseDocument* doc) override;
};

#endif
