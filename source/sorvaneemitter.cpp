/*
 * Registers the Emitter object plugin and gives each new Emitter its defaults (enabled and
 * one-shot), all in its parameter container.
 */
#include "sorvaneemitter.h"

#include "main.h"
#include "osorvaneemitter.h"

Bool SorvaneEmitter::Init(GeListNode* node)
{
  BaseContainer* data = static_cast<BaseList2D*>(node)->GetDataInstance();
  data->SetBool(SORVANEEMITTER_ENABLED, true);
  data->SetBool(SORVANEEMITTER_ONE_SHOT, true);
  data->SetInt32(SORVANEEMITTER_MODE, 0);
  return true;
}

NodeData* SorvaneEmitter::Alloc()
{
  return NewObjClear(SorvaneEmitter);
}

Bool RegisterSorvaneEmitter()
{
  AutoBitmap icon("Emitter.png"_s, 1.0);
  // Hidden from the plugins menu; the host makes each node through Alloc.
  return RegisterObjectPlugin(ID_SORVANEEMITTER, "Emitter"_s, PLUGINFLAG_HIDEPLUGINMENU, SorvaneEmitter::Alloc, "osorvaneemitter"_s, icon, 0);
}
