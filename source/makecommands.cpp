#include "makecommands.h"

#include "main.h"
#include "osorvaneemitter.h"
#include "osorvanefluid.h"

namespace
{

// Puts a new node of the given type under the Scene, as its first child, linked to the Scene.
void AddLinkedChild(BaseDocument* doc, BaseObject* scene, BaseObject* child, Int32 sceneLinkId, const maxon::String& name)
{
  doc->InsertObject(child, scene, nullptr, false);
  doc->AddUndo(UNDOTYPE::NEWOBJ, child);
  GeData link;
  link.SetBaseList2D(scene);
  child->SetParameter(DescID(DescLevel(sceneLinkId)), link, DESCFLAGS_SET::NONE);
  child->SetName(name);
}

}

Bool MakeSceneCommand::Execute(BaseDocument* doc)
{
  if (doc == nullptr)
    return true;

  doc->StartUndo();

  BaseObject* scene = BaseObject::Alloc(ID_SORVANESCENE);
  if (scene != nullptr)
  {
    doc->InsertObject(scene, nullptr, nullptr, false);
    doc->AddUndo(UNDOTYPE::NEWOBJ, scene);
    scene->SetName("Scene"_s);

    if (BaseObject* emitter = BaseObject::Alloc(ID_SORVANEEMITTER))
      AddLinkedChild(doc, scene, emitter, SORVANEEMITTER_SCENE, "Emitter"_s);

    // Inserted after the Emitter as the first child, so the Fluid ends up above it.
    if (BaseObject* fluid = BaseObject::Alloc(ID_SORVANEFLUID))
      AddLinkedChild(doc, scene, fluid, SORVANEFLUID_SCENE, "Fluid"_s);
  }

  doc->EndUndo();
  EventAdd(EVENT::NONE);
  return true;
}

Bool RegisterMakeSceneCommand()
{
  // The host owns the instance from here on and destroys it through its virtual destructor.
  MakeSceneCommand* command = NewObjClear(MakeSceneCommand);
  return RegisterCommandPlugin(ID_MAKESCENECOMMAND, "New Scene"_s, PLUGINFLAG_HIDEPLUGINMENU, nullptr, maxon::String(), command);
}
