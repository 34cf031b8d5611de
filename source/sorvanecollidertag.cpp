/*
 * Registers the Collider tag plugin and gives each new tag its defaults: enabled, rigid mode and
 * static motion, all written to the tag's parameter container.
 */
#include "sorvanecollidertag.h"

#include "main.h"
#include "tsorvanecollider.h"

Bool SorvaneCollisionTagData::Init(GeListNode* node)
{
  BaseContainer* data = static_cast<BaseList2D*>(node)->GetDataInstance();
  data->SetBool(SORVANECOLLIDER_ENABLED, true);
  data->SetInt32(SORVANECOLLIDER_MODE, SORVANECOLLIDER_MODE_RIGID);
  data->SetInt32(SORVANECOLLIDER_MOTION, SORVANECOLLIDER_MOTION_STATIC);
  return true;
}

NodeData* SorvaneCollisionTagData::Alloc()
{
  return NewObjClear(SorvaneCollisionTagData);
}

Bool RegisterSorvaneCollisionTag()
{
  AutoBitmap icon("Collider.png"_s, 1.0);
  // Hidden from the plugins menu; the host makes each tag through Alloc and describes it with the
  // tsorvanecollider resource.
  return RegisterTagPlugin(ID_SORVANECOLLIDER, "Collider"_s, PLUGINFLAG_HIDEPLUGINMENU | TAG_VISIBLE, SorvaneCollisionTagData::Alloc,
                           "tsorvanecollider"_s, icon, 0);
}
