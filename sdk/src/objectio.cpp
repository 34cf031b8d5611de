// Whole objects and documents in scene files.
#include "internal.h"

namespace sorvanehost
{
Int64 TranslateLoadedId(Int64 stored)
{
	return stored;
}

void NoteLoadedLink(BaseLink*)
{
}
} // namespace sorvanehost

Bool C4DAtom::WriteObject(HyperFile*) const
{
	return false;
}

Bool C4DAtom::ReadObject(HyperFile*, Bool)
{
	return false;
}
