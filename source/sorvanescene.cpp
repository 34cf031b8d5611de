#include "sorvanescene.h"

#include "main.h"

NodeData* SorvaneScene::Alloc()
{
  return NewObjClear(SorvaneScene);
}

Bool RegisterSorvaneScene()
{
  AutoBitmap icon("Scene.png"_s, 1.0);
  return RegisterObjectPlugin(ID_SORVANESCENE, "Scene"_s, 0x10000000, SorvaneScene::Alloc, "osorvanescene"_s, icon, 0);
}
