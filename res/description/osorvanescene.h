#ifndef OSORVANESCENE_H__
#define OSORVANESCENE_H__

// The Scene object ("osorvanescene") has no parameters of its own: it only serves as the
// common link target of a simulation's Fluid, Emitters and Collider tags.
enum
{
  SORVANESCENE_GROUP_SCENE = 9001,
};

#endif
