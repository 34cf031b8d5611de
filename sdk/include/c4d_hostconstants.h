// Every id, flag and enum value of the host stand-in, in one place.
// Values marked "ours" are the stand-in's own choice: each is kept distinct from the values the
// plugin and the host contract fix (plugin ids 1040956..1041045, built-in types 5100..5170, Tphong
// 5612, 1000481, 1001428, 1001188, message ids 0..22, 44, 128, 334295845). Our own type ids live in
// the range 1900000..1900999 so they can never collide with a given id.
#pragma once

#include "maxon_core.h"

#define SORVANE_ENUM_FLAGS(E)                                                                                          \
	constexpr E operator|(E a, E b) { return static_cast<E>(static_cast<std::underlying_type_t<E>>(a) | static_cast<std::underlying_type_t<E>>(b)); } \
	constexpr E operator&(E a, E b) { return static_cast<E>(static_cast<std::underlying_type_t<E>>(a) & static_cast<std::underlying_type_t<E>>(b)); } \
	constexpr E operator~(E a) { return static_cast<E>(~static_cast<std::underlying_type_t<E>>(a)); }                   \
	inline E& operator|=(E& a, E b) { a = a | b; return a; }                                                             \
	inline E& operator&=(E& a, E b) { a = a & b; return a; }                                                             \
	constexpr bool operator!(E a) { return static_cast<std::underlying_type_t<E>>(a) == 0; }

// ---------------------------------------------------------------------------------------------
// Object, tag and node types (C4DAtom::GetType)

enum : Int32
{
	Opolygon = 5100,
	Ofloor = 5104,
	Onull = 5140,
	Ocube = 5159,
	Osphere = 5160,
	Oplane = 5168,
	Ocylinder = 5170,
	Tphong = 5612,

	Obase = 1900001,          // ours: "any object" in GetLink/GetObjectLink type tests
	Oinstance = 1900002,      // ours: the Instance object
	Tbase = 1900010,          // ours: "any tag"
	Tuvw = 1900011,           // ours
	Tnormal = 1900012,        // ours
	Tpoint = 1900013,         // ours (points are kept inside the object)
	Tpolygon = 1900014,       // ours (polygons are kept inside the object)
	Tvariable = 1900015,      // ours: a generic variable tag
	Tbasedocument = 1900020,  // ours: a document
	Tbasescenehook = 1900021, // ours: a scene hook of unknown kind
	Tpgroup = 1900022,        // ours: a Thinking Particles group
};

// ---------------------------------------------------------------------------------------------
// Parameter ids of built-in nodes

enum : Int32
{
	PRIM_CUBE_LEN = 1100,         // Vector
	PRIM_SPHERE_RAD = 1110,       // Float
	PRIM_AXIS = 1300,             // Int32: 0 +X, 1 -X, 2 +Y, 3 -Y, 4 +Z, 5 -Z
	PRIM_CYLINDER_RADIUS = 5000,  // Float
	PRIM_CYLINDER_HEIGHT = 5005,  // Float

	INSTANCEOBJECT_RENDERINSTANCE_MODE = 1002,
	INSTANCEOBJECT_PARAMETER_1004 = 1004,

	PHONGTAG_PHONG_ANGLELIMIT = 1900601, // ours: Bool in a Phong tag's container
	PHONGTAG_PHONG_ANGLE = 1900602,      // ours: Float (radians)
};

// BaseObject::SetRenderMode
enum : Int32
{
	MODE_OFF = 1,
};

// PRIM_AXIS values
enum : Int32
{
	PRIM_AXIS_XP = 0,
	PRIM_AXIS_XN = 1,
	PRIM_AXIS_YP = 2,
	PRIM_AXIS_YN = 3,
	PRIM_AXIS_ZP = 4,
	PRIM_AXIS_ZN = 5,
};

// ---------------------------------------------------------------------------------------------
// Node messages (C4DAtom::Message)

enum : Int32
{
	MSG_UPDATE = 5,
	MSG_DESCRIPTION_COMMAND = 18,
	MSG_HOSTNOTIFY = 20, // ours (name): a host notification the plugin nodes ignore
	MSG_MENUPREPARE = 22,
};

// ---------------------------------------------------------------------------------------------
// Value kinds of GeData (GeData::GetType). Custom data answers its custom type id.

enum : Int32
{
	DA_NIL = 0,
	DA_LONG = 1900101,        // ours: Int32 and Bool
	DA_LLONG = 1900102,       // ours
	DA_REAL = 1900103,        // ours
	DA_VECTOR = 1900104,      // ours
	DA_STRING = 1900105,      // ours
	DA_CONTAINER = 1900106,   // ours
	DA_ALIASLINK = 1900107,   // ours
	DA_TIME = 1900108,        // ours

	CUSTOMDATATYPE_GRADIENT = 1000481,
};

// ---------------------------------------------------------------------------------------------
// Flags

enum class DIRTYFLAGS : Int32
{
	NONE = 0,
	SELECT = 1,   // ours
	MATRIX = 2,
	DATA = 4,
	CACHE = 8,    // ours
	CHILDREN = 16, // ours
};
SORVANE_ENUM_FLAGS(DIRTYFLAGS)

enum class COPYFLAGS : Int32
{
	NONE = 0, // ours
	NO_HIERARCHY = 1, // ours: children are not cloned
};
SORVANE_ENUM_FLAGS(COPYFLAGS)

enum class DESCFLAGS_SET : Int32
{
	NONE = 0,
	PARAM_SET = 2, // ours: an override reports "stored" through this bit; the host then stores nothing
	FORCESET = 128,
};
SORVANE_ENUM_FLAGS(DESCFLAGS_SET)

enum class DESCFLAGS_GET : Int32
{
	NONE = 0,
	PARAM_GET = 2, // ours
};
SORVANE_ENUM_FLAGS(DESCFLAGS_GET)

enum class DESCFLAGS_ENABLE : Int32
{
	NONE = 0,
};
SORVANE_ENUM_FLAGS(DESCFLAGS_ENABLE)

// ---------------------------------------------------------------------------------------------
// Documents, undo, events

enum class UNDOTYPE : Int32
{
	NONE = 0,
	NEWOBJ = 44,
	DELETEOBJ = 1900201, // ours
	CHANGE = 1900202,    // ours
};

enum class EVENT : Int32
{
	NONE = 0,
	FORCEREDRAW = 1, // ours
};
SORVANE_ENUM_FLAGS(EVENT)

// SpecialEventAdd ids
enum : Int32
{
	LOGGER_REGISTERED_EVENT = 334295845,
};

// ---------------------------------------------------------------------------------------------
// Threads

enum class THREADMODE : Int32
{
	SYNCHRONOUS = 0, // ours
	ASYNC = 1,       // ours
};

enum class THREADPRIORITYEX : Int32
{
	NORMAL = 0,   // ours
	ABOVE = 1,    // ours
	BELOW = 2,    // ours
	LOWEST = 3,   // ours
};

// ---------------------------------------------------------------------------------------------
// Drawing

enum class DRAWPASS : Int32
{
	OBJECT = 0,
	BOX = 1,        // ours
	HANDLES = 2,    // ours
	HIGHLIGHTS = 3, // ours
	XRAY = 4,       // ours
};

enum class DRAWRESULT : Int32
{
	ERROR = 0,     // ours
	ERROR_ = 0,    // ours (alias)
	OK = 1,        // ours
	SKIP = 2,      // ours
};

enum : Int32
{
	NOCLIP_D = 1,
	NOCLIP_Z = 2, // ours

	VIEWCOLOR_DOMAIN_BOX = 19,
	VIEWCOLOR_COUNT = 32, // ours: view colour ids 0..31 have distinct colours
};

// ---------------------------------------------------------------------------------------------
// Plugins and the module entry

enum : Int32
{
	OBJECT_GENERATOR = 0x4,
	OBJECT_FLAG_0X800 = 0x800,    // ours (name): passed through unchanged
	OBJECT_FLAG_0X4000 = 0x4000,  // ours (name): passed through unchanged
	TAG_VISIBLE = 0x1,
	PLUGINFLAG_HIDEPLUGINMENU = 0x10000000,
};

// Plugin messages (PluginMessage ids)
enum : Int32
{
	PLUGIN_PRIORITY_QUERY = 0,
	C4DPL_INIT_SYS = 1,
	C4DPL_LOADLIBRARIES = 1000,  // ours (name)
	C4DPL_BUILDMENU = 1001188,   // ours (name)
};

// c4d_main actions (ours)
enum : Int32
{
	C4DPL_MODULE_START = 1900401,
	C4DPL_MODULE_MESSAGE = 1900402,
	C4DPL_MODULE_END = 1900403,
};

// Libraries (CheckLib ids)
enum : Int32
{
	ID_THINKINGPARTICLES = 1001428,
	LIBRARY_INSTANCEOBJECT = 1900501, // ours
	LIBRARY_GRADIENT = 1900502,       // ours
};

// Thinking Particles group insertion modes
enum : Int32
{
	TP_INSERT_UNDERFIRST = 0, // ours
	TP_INSERT_UNDERLAST = 1,  // the mode the plugin uses: the new group becomes the last child
};

// ---------------------------------------------------------------------------------------------
// Menus

enum : Int32
{
	MENURESOURCE_SUBMENU = 1,
	MENURESOURCE_SEPERATOR = 2,
	MENURESOURCE_COMMAND = 3,
	MENURESOURCE_SUBTITLE = 4,
};

// ---------------------------------------------------------------------------------------------
// MAXON loggers

namespace maxon
{
enum class TARGETAUDIENCE : UInt32
{
	NONE = 0,
	DEBUGGER = 1,   // ours
	DEVELOPERS = 2, // ours
	USERS = 4,      // ours
	REALTIME = 8,   // ours
	ALL = 14,       // DEVELOPERS | USERS | REALTIME
};
SORVANE_ENUM_FLAGS(TARGETAUDIENCE)

enum class WRITEMETA : UInt32
{
	NONE = 0,      // ours
	DEFAULT = 1,
	WARNING = 2,   // ours
	CRITICAL = 4,  // ours
	NONEWLINE = 8, // ours
};
SORVANE_ENUM_FLAGS(WRITEMETA)
} // namespace maxon

// Published identifiers of the host's own loggers (ours)
#define SORVANE_LOGGERTYPE_APPLICATIONCONSOLE_ID "net.sorvane.host.loggertype.console"
#define SORVANE_LOGGER_DEFAULT_ID "net.sorvane.host.logger.default"

// ---------------------------------------------------------------------------------------------
// Host defaults (ours)

enum : Int32
{
	SORVANE_DEFAULT_FPS = 30,
};
