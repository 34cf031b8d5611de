/*
 * Registers the Scene object with the host, hidden from the plugin menu, and supplies the
 * allocator that creates its empty per-node data.
 */
#include "sorvanescene.h"

#include "main.h"

NodeData* SorvaneScene::Alloc()
{
  // Zero-initialised; the Scene keeps no state of its own.
  return NewObjClear(SorvaneScene);
}

Bool RegisterSorvaneScene()
{
  AutoBitmap icon("Scene.png"_s, 1.0);
  return RegisterObjectPlugin(ID_SORVANESCENE, "Scene"_s, PLUGINFLAG_HIDEPLUGINMENU, SorvaneScene::Alloc, "osorvanescene"_s, icon, 0);
}
