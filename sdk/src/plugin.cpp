// Node data defaults, plugin registration, description resources, icons, resources, libraries.
#include <png.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>

#include "internal.h"

namespace sorvanehost
{

namespace
{
// One registered plugin. Rows stay in registration order, and every lookup scans them linearly, so
// the first matching row answers.
struct RegistryRow
{
	PluginRecord rec;
};

// Guards g_plugins and g_attempts together, so a row and its attempt entry are added under one
// lock.
std::mutex g_pluginMutex;
std::vector<RegistryRow> g_plugins;
// One entry per registration call, in call order: the id and whether it was accepted. This
// includes calls refused before Register for a null allocator or command. ClearPlugins empties it.
std::vector<std::pair<Int32, Bool>> g_attempts;

std::mutex g_moduleMutex;
std::string g_moduleFolder;

std::mutex g_libMutex;
std::map<Int32, C4DLibrary> g_libraries;  // every library known (stable addresses, never erased)
// Ids that CheckLib and IsLibraryInstalled report as present. A library can stay in g_libraries
// after its id leaves this set.
std::set<Int32> g_installed;
// Per id, how many CheckLib calls had no cached pointer and searched. Unknown ids are counted too.
std::map<Int32, Int64> g_libLookups;
Bool g_libsInitialised = false;

// Upper size for any .res or .str file read here, 1 MiB.
constexpr size_t kMaxResourceFile = 1u << 20;
constexpr Int32 kMaxIconSide = 1024;

// Seeds the three built-in libraries as known and installed on first use; callers hold g_libMutex.
// Because SetLibraryInstalled seeds before applying its change, uninstalling a built-in first is
// not undone by later seeding.
void EnsureLibraries()
{
	if (g_libsInitialised)
		return;
	g_libsInitialised = true;
	for (Int32 id : {static_cast<Int32>(ID_THINKINGPARTICLES), static_cast<Int32>(LIBRARY_INSTANCEOBJECT), static_cast<Int32>(LIBRARY_GRADIENT)})
	{
		g_libraries[id] = C4DLibrary{id, 1, 0};
		g_installed.insert(id);
	}
}

// Every kind of blank the token reader skips (a line of form feeds is empty too).
Bool IsBlank(char c)
{
	return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Strips IsBlank characters from both ends; an all-blank line becomes empty.
std::string Trim(const std::string& s)
{
	size_t a = 0, b = s.size();
	while (a < b && IsBlank(s[a]))
		++a;
	while (b > a && IsBlank(s[b - 1]))
		--b;
	return s.substr(a, b - a);
}

Bool ParseInt32(const std::string& s, Int32* out)
{
	// Eleven characters is the length of "-2147483648", so longer text is refused before strtol
	// runs.
	if (s.empty() || s.size() > 11)
		return false;
	char* end = nullptr;
	const long v = std::strtol(s.c_str(), &end, 10);
	// end must reach the terminator, so "7a" or "12 " fail. The range check refuses values that
	// fit a wider long but not Int32.
	if (!end || *end != '\0' || v < INT32_MIN || v > INT32_MAX)
		return false;
	*out = static_cast<Int32>(v);
	return true;
}

// Lines `<SYMBOL> "<label>"`; answers symbol -> label.
std::map<std::string, std::string> ParseStringTable(const std::string& text)
{
	std::map<std::string, std::string> out;
	std::istringstream in(text);
	std::string line;
	Int32 lines = 0;
	// Reading stops silently after 99,999 lines, because the pre-increment ends the loop on the
	// 100000th. What was parsed so far is kept.
	while (std::getline(in, line) && ++lines < 100000)
	{
		line = Trim(line);
		if (line.empty() || line[0] == '#')
			continue;
		// The label runs from the first quote to the last, so inner quotes stay in it: NAME "a "b"
		// c" gives a "b" c. A line with a single quote has q2 == q1 and is skipped.
		const size_t q1 = line.find('"');
		const size_t q2 = line.rfind('"');
		if (q1 == std::string::npos || q2 == q1)
			continue;
		const std::string key = Trim(line.substr(0, q1));
		if (key.empty())
			continue;
		// A later line for the same symbol replaces the earlier label.
		out[key] = line.substr(q1 + 1, q2 - q1 - 1);
	}
	return out;
}

// The only type words PARAM accepts; matching is case-sensitive, so "long" is an unknown type.
const char* const kParamTypes[] = {"LONG", "REAL", "BOOL", "VECTOR", "STRING", "LINK", "GRADIENT", "BUTTON", "TIME"};

// Parses <folder>/res/description/<lowercased name>.res: a DESCRIPTION line first, then GROUP,
// PARAM and CYCLE lines until END; '#' starts a comment. The first error sets info->error and
// returns with loaded still false, keeping groups and params parsed before it. Labels from the
// .str file are optional.
void ParseDescription(const std::string& folder, const std::string& name, DescriptionInfo* info)
{
	info->resourceName = name;
	const std::string lower = ToLower(name);
	// The lowered name builds both file paths, so "Osample" and "osample" read the same files.
	if (!IsSafeFileName(lower))
	{
		info->error = "not a plain resource name";
		return;
	}
	std::string text;
	const std::string resPath = folder + "/res/description/" + lower + ".res";
	info->path = resPath;
	if (folder.empty() || !ReadSmallFile(resPath, &text, kMaxResourceFile))
	{
		info->error = "missing " + std::string("res/description/") + lower + ".res";
		return;
	}
	std::istringstream in(text);
	std::string line;
	Int32 lineNo = 0;
	Bool sawHeader = false, sawEnd = false;
	while (std::getline(in, line))
	{
		if (++lineNo > 100000)
		{
			info->error = "too many lines";
			return;
		}
		// Everything from '#' on is dropped, so no token can contain '#'.
		const size_t hash = line.find('#');
		if (hash != std::string::npos)
			line = line.substr(0, hash);
		line = Trim(line);
		if (line.empty())
			continue;
		std::istringstream ls(line);
		std::vector<std::string> tok;
		std::string t;
		// Only the first 64 tokens are kept; later ones, key=value pairs included, are ignored
		// without error.
		while (ls >> t && tok.size() < 64)
			tok.push_back(t);
		if (tok.empty())
			continue;
		const std::string where = "line " + std::to_string(lineNo) + ": ";
		if (tok[0] == "DESCRIPTION")
		{
			// The name is compared case-insensitively. A third token becomes base, else base is
			// empty. A repeated DESCRIPTION line is accepted and overwrites base.
			if (tok.size() < 2 || ToLower(tok[1]) != lower)
			{
				info->error = where + "DESCRIPTION names another resource";
				return;
			}
			info->base = tok.size() > 2 ? tok[2] : "";
			sawHeader = true;
		}
		else if (!sawHeader)
		{
			info->error = where + "DESCRIPTION expected first";
			return;
		}
		else if (tok[0] == "GROUP" && tok.size() >= 3)
		{
			Int32 id = 0;
			if (!ParseInt32(tok[1], &id))
			{
				info->error = where + "bad group id";
				return;
			}
			// Groups keep file order; duplicate group ids are not checked.
			info->groups.emplace_back(id, tok[2]);
		}
		else if (tok[0] == "PARAM" && tok.size() >= 4)
		{
			DescriptionParam p;
			if (!ParseInt32(tok[1], &p.id))
			{
				info->error = where + "bad parameter id";
				return;
			}
			p.symbol = tok[2];
			p.type = tok[3];
			if (std::find(std::begin(kParamTypes), std::end(kParamTypes), p.type) == std::end(kParamTypes))
			{
				info->error = where + "unknown type " + p.type;
				return;
			}
			// Each token after the type needs '=', split at the first one: MIN=0 gives
			// ("MIN","0"), A=b=c gives ("A","b=c"), X= gives an empty value.
			for (size_t i = 4; i < tok.size(); ++i)
			{
				const size_t eq = tok[i].find('=');
				if (eq == std::string::npos)
				{
					info->error = where + "key=value expected";
					return;
				}
				p.keys.emplace_back(tok[i].substr(0, eq), tok[i].substr(eq + 1));
			}
			// The cap is checked before the push, so at most 10000 parameters fit; the 10001st
			// fails the whole parse.
			if (info->params.size() >= 10000)
			{
				info->error = "too many parameters";
				return;
			}
			info->params.push_back(std::move(p));
		}
		else if (tok[0] == "CYCLE" && tok.size() >= 4)
		{
			Int32 v = 0;
			if (!ParseInt32(tok[2], &v))
			{
				info->error = where + "bad cycle value";
				return;
			}
			// A CYCLE names a PARAM by symbol, which must appear earlier in the file; with
			// duplicate symbols the first one gets the entry. The value is parsed first, so a bad
			// value is reported before an unknown symbol.
			auto it = std::find_if(info->params.begin(), info->params.end(), [&](const DescriptionParam& p) { return p.symbol == tok[1]; });
			if (it == info->params.end())
			{
				info->error = where + "CYCLE of an unknown parameter " + tok[1];
				return;
			}
			it->cycle.emplace_back(v, tok[3]);
		}
		else if (tok[0] == "END")
		{
			sawEnd = true;
			// Lines after END are never read, even malformed ones.
			break;
		}
		else
		{
			// GROUP, PARAM or CYCLE lines with too few tokens fail their branch tests and are
			// reported here as unknown items.
			info->error = where + "unknown item " + tok[0];
			return;
		}
	}
	// Running out of text without END is an error even when the header was seen.
	if (!sawHeader || !sawEnd)
	{
		info->error = sawHeader ? "END missing" : "DESCRIPTION missing";
		return;
	}
	std::string strText;
	// The strings file is optional: when missing, the description still counts as loaded with
	// labelCount 0.
	if (ReadSmallFile(folder + "/res/strings_en-US/description/" + lower + ".str", &strText, kMaxResourceFile))
	{
		const auto labels = ParseStringTable(strText);
		for (auto& p : info->params)
		{
			auto it = labels.find(p.symbol);
			if (it != labels.end())
			{
				p.label = it->second;
				// Counts parameters that received a label, not entries in the table.
				++info->labelCount;
			}
		}
	}
	info->loaded = true;
}

// The fault check runs before the lock, and a refusal is still logged. The duplicate test compares
// ids only, across kinds, so an object and a tag cannot share an id.
Bool Register(PluginRecord rec)
{
	Bool refused = ShouldFail(FAULT::REGISTER, rec.id);
	std::lock_guard<std::mutex> lock(g_pluginMutex);
	if (!refused)
		for (const auto& r : g_plugins)
			if (r.rec.id == rec.id)
				refused = true; // ours: a duplicate id is refused
	// Every call logs exactly one attempt, accepted or not, in call order.
	g_attempts.emplace_back(rec.id, !refused);
	if (refused)
		return false;
	g_plugins.push_back(RegistryRow{std::move(rec)});
	return true;
}

// Keeps only the icon's width and height, not the bitmap. A null allocator logs a refused attempt
// without calling Register. A description that fails to parse records its error in descriptionInfo
// but does not refuse the registration.
Bool RegisterNodePlugin(PLUGINKIND kind, Int32 id, const maxon::String& name, Int32 info, DataAllocator* alloc, const maxon::String& description, BaseBitmap* icon, Int32 disklevel)
{
	PluginRecord rec;
	rec.kind = kind;
	rec.id = id;
	rec.name = name.GetStd();
	rec.info = info;
	rec.allocator = alloc;
	rec.description = description.GetStd();
	rec.hasIcon = icon != nullptr;
	rec.iconWidth = icon ? icon->GetBw() : 0;
	rec.iconHeight = icon ? icon->GetBh() : 0;
	rec.diskLevel = disklevel;
	if (!alloc)
	{
		std::lock_guard<std::mutex> lock(g_pluginMutex);
		g_attempts.emplace_back(id, false);
		return false;
	}
	if (!rec.description.empty())
		ParseDescription(GetModuleFolder(), rec.description, &rec.descriptionInfo);
	return Register(std::move(rec));
}
} // namespace

// Matches both id and kind. out may be null to test presence only; otherwise it receives a copy of
// the record.
Bool LookupPlugin(Int32 id, PLUGINKIND kind, PluginRecord* out)
{
	std::lock_guard<std::mutex> lock(g_pluginMutex);
	for (const auto& r : g_plugins)
	{
		if (r.rec.id == id && r.rec.kind == kind)
		{
			if (out)
				*out = r.rec;
			return true;
		}
	}
	return false;
}

std::vector<PluginRecord> GetPlugins()
{
	std::lock_guard<std::mutex> lock(g_pluginMutex);
	std::vector<PluginRecord> out;
	for (const auto& r : g_plugins)
		out.push_back(r.rec);
	return out;
}

// Matches by id alone, whatever the kind.
Bool FindPlugin(Int32 id, PluginRecord* out)
{
	std::lock_guard<std::mutex> lock(g_pluginMutex);
	for (const auto& r : g_plugins)
	{
		if (r.rec.id == id)
		{
			if (out)
				*out = r.rec;
			return true;
		}
	}
	return false;
}

std::vector<std::pair<Int32, Bool>> GetRegistrationAttempts()
{
	std::lock_guard<std::mutex> lock(g_pluginMutex);
	return g_attempts;
}

// The pointer is taken under the lock but Execute runs after its release, so a command may call
// the registry functions without deadlocking. An unknown id or a non-command id answers false.
Bool ExecuteCommand(Int32 id, BaseDocument* doc)
{
	CommandData* cmd = nullptr;
	{
		std::lock_guard<std::mutex> lock(g_pluginMutex);
		for (const auto& r : g_plugins)
			if (r.rec.id == id && r.rec.kind == PLUGINKIND::COMMAND)
				cmd = r.rec.command;
	}
	return cmd ? cmd->Execute(doc) : false;
}

// Rows are swapped out under the lock and deleted after its release, so a command's destructor can
// reenter the registry. The attempt log is cleared as well.
void ClearPlugins()
{
	std::vector<RegistryRow> rows;
	{
		std::lock_guard<std::mutex> lock(g_pluginMutex);
		rows.swap(g_plugins);
		g_attempts.clear();
	}
	for (auto& r : rows)
		delete r.rec.command; // the host owns registered commands
}

void SetModuleFolder(const std::string& folder)
{
	std::lock_guard<std::mutex> lock(g_moduleMutex);
	g_moduleFolder = folder;
}

std::string GetModuleFolder()
{
	std::lock_guard<std::mutex> lock(g_moduleMutex);
	return g_moduleFolder;
}

// emplace leaves an existing entry in place, so its address, possibly cached by CheckLib callers,
// stays the same. An unknown id becomes known either way.
void SetLibraryInstalled(Int32 id, Bool installed)
{
	std::lock_guard<std::mutex> lock(g_libMutex);
	EnsureLibraries();
	g_libraries.emplace(id, C4DLibrary{id, 1, 0});
	if (installed)
		g_installed.insert(id);
	else
		g_installed.erase(id); // a handle kept by a module stays valid memory
}

Bool IsLibraryInstalled(Int32 id)
{
	std::lock_guard<std::mutex> lock(g_libMutex);
	EnsureLibraries();
	return g_installed.count(id) != 0;
}

// Does not seed the built-ins; an id never searched by CheckLib answers 0.
Int64 GetLibraryLookupCount(Int32 id)
{
	std::lock_guard<std::mutex> lock(g_libMutex);
	auto it = g_libLookups.find(id);
	return it == g_libLookups.end() ? 0 : it->second;
}

} // namespace sorvanehost

using namespace sorvanehost;

// ---------------------------------------------------------------------------------------------
// Node data defaults

NodeData::~NodeData() = default;
// Each default does nothing and reports success, so a subclass overrides only the hooks it needs.
Bool NodeData::Init(GeListNode*) { return true; }
void NodeData::Free(GeListNode*) {}
Bool NodeData::Read(GeListNode*, HyperFile*, Int32) { return true; }
Bool NodeData::Write(GeListNode*, HyperFile*) { return true; }
Bool NodeData::CopyTo(NodeData*, GeListNode*, GeListNode*, COPYFLAGS, AliasTrans*) { return true; }
Bool NodeData::Message(GeListNode*, Int32, void*) { return true; }
Bool NodeData::SetDParameter(GeListNode*, const DescID&, const GeData&, DESCFLAGS_SET&) { return true; }
Bool NodeData::GetDParameter(GeListNode*, const DescID&, GeData&, DESCFLAGS_GET&) { return true; }
Bool NodeData::GetDEnabling(GeListNode*, const DescID&, const GeData&, DESCFLAGS_ENABLE, const BaseContainer*) { return true; }

// By default the object pass is skipped and every other pass reports OK.
DRAWRESULT ObjectData::Draw(BaseObject*, DRAWPASS drawpass, BaseDraw*, BaseDrawHelp*)
{
	return drawpass == DRAWPASS::OBJECT ? DRAWRESULT::SKIP : DRAWRESULT::OK;
}

BaseObject* ObjectData::GetVirtualObjects(BaseObject*, HierarchyHelp*) { return nullptr; }

CommandData::~CommandData() = default;
Bool CommandData::Execute(BaseDocument*) { return true; }

// ---------------------------------------------------------------------------------------------
// Registration

Bool RegisterObjectPlugin(Int32 id, const maxon::String& name, Int32 info, DataAllocator* alloc, const maxon::String& description, BaseBitmap* icon, Int32 disklevel)
{
	return sorvanehost::RegisterNodePlugin(PLUGINKIND::OBJECT, id, name, info, alloc, description, icon, disklevel);
}

Bool RegisterTagPlugin(Int32 id, const maxon::String& name, Int32 info, DataAllocator* alloc, const maxon::String& description, BaseBitmap* icon, Int32 disklevel)
{
	return sorvanehost::RegisterNodePlugin(PLUGINKIND::TAG, id, name, info, alloc, description, icon, disklevel);
}

// Takes ownership of dat in every outcome except null: ClearPlugins deletes it once accepted, and
// it is deleted here when refused.
Bool RegisterCommandPlugin(Int32 id, const maxon::String& name, Int32 info, BaseBitmap* icon, const maxon::String& help, CommandData* dat)
{
	PluginRecord rec;
	rec.kind = PLUGINKIND::COMMAND;
	rec.id = id;
	rec.name = name.GetStd();
	rec.info = info;
	rec.hasIcon = icon != nullptr;
	rec.iconWidth = icon ? icon->GetBw() : 0;
	rec.iconHeight = icon ? icon->GetBh() : 0;
	rec.help = help.GetStd();
	rec.command = dat;
	// A null command logs a refused attempt and has nothing to delete.
	if (!dat)
	{
		std::lock_guard<std::mutex> lock(g_pluginMutex);
		g_attempts.emplace_back(id, false);
		return false;
	}
	if (!Register(std::move(rec)))
	{
		delete dat; // ours: the host owns the instance also when it refuses it
		return false;
	}
	return true;
}

// ---------------------------------------------------------------------------------------------
// Icons

BaseBitmap::BaseBitmap()
{
	// Paired with the destructor, the "bitmaps" live count returns to its start once every bitmap
	// is freed.
	CountLive("bitmaps", 1);
}

BaseBitmap::~BaseBitmap()
{
	CountLive("bitmaps", -1);
}

// Reads at most 4 MiB, decodes with libpng's simplified API into 8-bit RGBA, and hands the pixels
// to a new bitmap. Any failure answers null and creates no bitmap.
static BaseBitmap* LoadPng(const std::string& path)
{
	std::string bytes;
	if (!ReadSmallFile(path, &bytes, 4u << 20))
		return nullptr;
	png_image image;
	std::memset(&image, 0, sizeof(image));
	image.version = PNG_IMAGE_VERSION;
	if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
		return nullptr;
	// The header is checked before pixel memory is taken. A side of 0 or over 1024 is refused, so
	// the buffer is at most 1024*1024*4 bytes.
	if (image.width == 0 || image.height == 0 || image.width > static_cast<png_uint_32>(kMaxIconSide) || image.height > static_cast<png_uint_32>(kMaxIconSide))
	{
		png_image_free(&image);
		return nullptr;
	}
	// Set after begin_read so libpng converts any stored format to RGBA. PNG_IMAGE_SIZE then
	// counts 4 bytes per pixel with packed rows, e.g. 32x32 gives 4096 bytes.
	image.format = PNG_FORMAT_RGBA;
	const size_t size = PNG_IMAGE_SIZE(image);
	std::unique_ptr<UChar[]> px(new (std::nothrow) UChar[size]);
	if (!px)
	{
		png_image_free(&image);
		return nullptr;
	}
	// A row stride of 0 asks for rows packed at width*4 bytes, matching the buffer size computed
	// above.
	if (!png_image_finish_read(&image, nullptr, px.get(), 0, nullptr))
	{
		png_image_free(&image);
		return nullptr;
	}
	// If no bitmap can be made, px still owns the pixels and frees them on return.
	BaseBitmap* bmp = NodeAccess::NewBitmap();
	if (!bmp)
		return nullptr;
	NodeAccess::SetBitmap(bmp, static_cast<Int32>(image.width), static_cast<Int32>(image.height), std::move(px));
	return bmp;
}

// Loads <module folder>/res/<name>. With no folder set, a name that is not plain, a symlink, or a
// failed decode, no bitmap is loaded; pixelRatio is not used.
AutoBitmap::AutoBitmap(const maxon::String& fileName, Float /*pixelRatio*/)
{
	const std::string name = fileName.GetStd();
	const std::string folder = GetModuleFolder();
	if (folder.empty() || !IsSafeFileName(name))
		return;
	const std::string path = folder + "/res/" + name;
	std::error_code ec;
	// With an error_code this never throws; on error it answers false and loading goes ahead.
	if (std::filesystem::is_symlink(path, ec))
		return; // a link could lead out of the res folder
	_bmp = LoadPng(path);
}

AutoBitmap::~AutoBitmap()
{
	delete _bmp;
}

// ---------------------------------------------------------------------------------------------
// Resources

GeResource::~GeResource()
{
	Free();
}

// Frees any earlier table first, so a second Init does not leak and a failed one leaves no table.
// A missing strings file still succeeds with an empty table.
Bool GeResource::Init()
{
	Free();
	if (ShouldFail(FAULT::RESOURCE_INIT))
		return false;
	const std::string folder = GetModuleFolder();
	if (folder.empty())
		return false;
	auto* table = new (std::nothrow) std::map<Int32, std::string>();
	if (!table)
		return false;
	std::string text;
	if (ReadSmallFile(folder + "/res/strings_en-US/c4d_strings.str", &text, kMaxResourceFile))
	{
		for (const auto& kv : ParseStringTable(text))
		{
			Int32 id = 0;
			// Only numeric keys are kept: 12 "Name" becomes table[12] = "Name", while a symbolic
			// key is dropped.
			if (ParseInt32(kv.first, &id))
				(*table)[id] = kv.second;
		}
	}
	_table = table;
	_loaded = true;
	return true;
}

// Casts back to the type it was allocated as. A second call deletes nothing because _table was
// nulled.
void GeResource::Free()
{
	delete static_cast<std::map<Int32, std::string>*>(_table);
	_table = nullptr;
	_loaded = false;
}

// Answers an empty string before Init or for an unknown id.
maxon::String GeResource::LoadString(Int32 id) const
{
	auto* table = static_cast<const std::map<Int32, std::string>*>(_table);
	if (!table)
		return maxon::String();
	auto it = table->find(id);
	return it == table->end() ? maxon::String() : maxon::String(it->second);
}


// ---------------------------------------------------------------------------------------------
// Libraries

C4DLibrary* CheckLib(Int32 id, Int32 /*offset*/, C4DLibrary** cache)
{
	// A cached non-null pointer returns without locking or counting, so lookups count only
	// uncached calls; a cached null searches again each time. g_libraries never erases, so the
	// memory of a cached pointer stays valid even after the library is uninstalled.
	if (cache && *cache)
		return *cache;
	std::lock_guard<std::mutex> lock(g_libMutex);
	EnsureLibraries();
	++g_libLookups[id];
	auto it = g_libraries.find(id);
	// A known but uninstalled id answers null, just as an unknown id does.
	C4DLibrary* lib = (it == g_libraries.end() || !g_installed.count(id)) ? nullptr : &it->second;
	if (cache)
		*cache = lib;
	return lib;
}
