// Scenes for the headless host.
#include "scenejobs.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string_view>

#include "meshfiles.h"
#include "sorvane_harness.h"

namespace sorvanecli
{

namespace
{

// One row of the table that ParseSolver and SolverName search in opposite directions: the name
// typed after --solver and the value the Fluid's solver parameter holds.
struct SolverEntry
{
	const char* name;
	Int32 value;
};
// SolverName answers "unknown" for any value missing here, which ExpectedFrames and
// CheckRunSettings both treat as no usable solver, so a solver the module gains needs a row before
// a run will accept it.
constexpr SolverEntry kSolvers[] = {
	{"levelset", 1101}, {"smoke", 1102}, {"sph", 1103}, {"pcisph", 1104}, {"pic", 1105}, {"flip", 1106}, {"apic", 1107},
};

// No cache of a file can hold more objects than this (every stored object takes bytes).
constexpr Int32 kMaxProbedFrames = 50'000'000;

std::string Number(Float v)
{
	char buf[32];
	const auto r = std::to_chars(buf, buf + sizeof(buf), v);
	return std::string(buf, r.ptr);
}

// Accepts only the whole string as decimal digits with an optional leading '-': from_chars takes
// no '+', spaces or trailing text, and a value past Int64 sets ec to result_out_of_range, so all
// of these answer false.
Bool ParseInt(const std::string& s, Int64* out)
{
	if (s.empty())
		return false;
	const auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
	return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Digits with an optional sign, however many.
Bool IsWholeNumber(const std::string& s)
{
	// Skips one leading '-'; "-" alone has no digit left and fails. "99999999999999999999" passes
	// here though ParseInt refuses it, which is how ConvertValue tells a number too large from
	// text that is no number.
	const size_t digits = !s.empty() && s[0] == '-' ? 1 : 0;
	return s.size() > digits && std::all_of(s.begin() + static_cast<std::ptrdiff_t>(digits), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Also refuses "inf" and "nan", which from_chars does parse, so no non-finite value reaches a
// parameter, a bound or a size.
Bool ParseFloat(const std::string& s, Float* out)
{
	if (s.empty())
		return false;
	const auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
	return r.ec == std::errc() && r.ptr == s.data() + s.size() && std::isfinite(*out);
}

// Depth first in the order the object tree shows: each object, then its children, then its next
// sibling. RunJob simulates the front of this list, so the first Fluid in that order is the one
// run.
void CollectFluids(BaseObject* op, std::vector<BaseObject*>& out)
{
	for (; op; op = op->GetNext())
	{
		if (op->GetType() == kFluidId)
			out.push_back(op);
		CollectFluids(op->GetDown(), out);
	}
}

// Same order as CollectFluids, stopping at the first match; nullptr when the tree holds none.
BaseObject* FindFirst(BaseObject* op, Int32 type)
{
	for (; op; op = op->GetNext())
	{
		if (op->GetType() == type)
			return op;
		if (BaseObject* found = FindFirst(op->GetDown(), type))
			return found;
	}
	return nullptr;
}

// A description key's number ("min", "max"), when the parameter has it.
std::optional<Float> KeyNumber(const sorvanehost::DescriptionParam& param, const char* key)
{
	// A key whose text is no finite number is passed over, so a malformed bound acts as no bound;
	// when a key repeats, the first readable one wins.
	for (const auto& [name, text] : param.keys)
	{
		Float v = 0.0;
		if (name == key && ParseFloat(text, &v))
			return v;
	}
	return std::nullopt;
}

// Keeps v within the parameter's bounds as the attribute manager keeps typed values; says so
// in *note when it had to.
Float Clamp(const sorvanehost::DescriptionParam& param, const std::string& typed, Float v, std::string* note)
{
	// Example: with min 0.001 and typed "-5", v falls below lo, so bound becomes 0.001 and the
	// note reads "...=-5 is past its minimum; set to 0.001...". The maximum is checked only when
	// the minimum was not crossed.
	const std::optional<Float> lo = KeyNumber(param, "min");
	const std::optional<Float> hi = KeyNumber(param, "max");
	const char* which = nullptr;
	Float bound = v;
	if (lo && v < *lo)
		which = "minimum", bound = *lo;
	else if (hi && v > *hi)
		which = "maximum", bound = *hi;
	// Within bounds the note is left as it was, so a clamped earlier vector component keeps its
	// note while later ones pass.
	if (!which)
		return v;
	*note = param.symbol + "=" + typed + " is past its " + which + "; set to " + Number(bound) + ", as the attribute manager does";
	return bound;
}

// The typed value in the parameter's type; false with a reason.
Bool ConvertValue(const sorvanehost::DescriptionParam& param, const std::string& typed, ResolvedParameter* out, std::string* error)
{
	const std::string& name = param.symbol;
	const std::string quoted = "\"" + typed + "\"";
	// A choice list matches by its symbol or by its number; the choices text grows while
	// searching, so after a failed loop it names every choice with its value.
	if (param.type == "LONG" && !param.cycle.empty())
	{
		Int64 n = 0;
		const Bool number = ParseInt(typed, &n);
		std::string choices;
		for (const auto& [value, symbol] : param.cycle)
		{
			if (typed == symbol || (number && n == value))
			{
				out->value = GeData(value);
				return true;
			}
			choices += (choices.empty() ? "" : ", ") + symbol + " (" + std::to_string(value) + ")";
		}
		*error = name + " takes one of " + choices + ", not " + quoted;
		return false;
	}
	if (param.type == "LONG")
	{
		Int64 n = 0;
		const Bool parsed = ParseInt(typed, &n);
		// Text that is no number at all gets the type message; digits ParseInt refused are a
		// number past Int64 and fall through to the range message below.
		if (!parsed && !IsWholeNumber(typed))
		{
			*error = name + " takes a whole number, not " + quoted;
			return false;
		}
		// Example: "3000000000" parses but exceeds INT32_MAX, so the message gives the
		// description's min and max cut to the Int32 limits, rounded inward with ceil and floor
		// since description bounds may be fractional.
		if (!parsed || n < INT32_MIN || n > INT32_MAX)
		{
			// Past what the parameter can hold at all: its range, within the description's bounds.
			const Float lo = std::max(KeyNumber(param, "min").value_or(INT32_MIN), Float(INT32_MIN));
			const Float hi = std::min(KeyNumber(param, "max").value_or(INT32_MAX), Float(INT32_MAX));
			*error = name + " takes a whole number from " + Number(std::ceil(lo)) + " to " + Number(std::floor(hi)) + ", not " + quoted;
			return false;
		}
		// Every Int32 is exact as a double, so the round trip through Clamp changes the value only
		// when a bound applies.
		out->value = GeData(static_cast<Int32>(Clamp(param, typed, static_cast<Float>(n), &out->note)));
		return true;
	}
	if (param.type == "REAL")
	{
		Float v = 0.0;
		if (!ParseFloat(typed, &v))
		{
			*error = name + " takes a number, not " + quoted;
			return false;
		}
		out->value = GeData(Clamp(param, typed, v, &out->note));
		return true;
	}
	if (param.type == "BOOL")
	{
		// Only these four spellings, case-sensitive: "TRUE" or "yes" is refused.
		if (typed != "0" && typed != "1" && typed != "true" && typed != "false")
		{
			*error = name + " takes 0, 1, true or false, not " + quoted;
			return false;
		}
		out->value = GeData(typed == "1" || typed == "true");
		return true;
	}
	// Three finite numbers split by exactly two commas; each component is clamped against the same
	// min and max.
	if (param.type == "VECTOR")
	{
		Vector v;
		size_t start = 0;
		for (Int32 k = 0; k < 3; ++k)
		{
			// The first two parts end at the next comma, the third runs to the end, so "1,2,3,4"
			// fails on "3,4" and "1,,3" fails on its empty middle part.
			const size_t comma = k < 2 ? typed.find(',', start) : typed.size();
			if (comma == std::string::npos || !ParseFloat(typed.substr(start, comma - start), &v[k]))
			{
				*error = name + " takes a vector x,y,z, not " + quoted;
				return false;
			}
			v[k] = Clamp(param, typed, v[k], &out->note);
			start = comma + 1;
		}
		out->value = GeData(v);
		return true;
	}
	if (param.type == "STRING")
	{
		// Taken as typed, including an empty value from "NAME=".
		out->value = GeData(maxon::String(typed));
		return true;
	}
	*error = name + " is a " + (param.type == "BUTTON" ? std::string("button") : param.type + " parameter") + ", which --set cannot set";
	return false;
}

// The types ConvertValue can convert; SuggestNames offers only these, so a button is never
// proposed for --set.
Bool IsSettable(const sorvanehost::DescriptionParam& param)
{
	for (const char* type : {"LONG", "REAL", "BOOL", "VECTOR", "STRING"})
		if (param.type == type)
			return true;
	return false;
}

// Cells along one axis of a domain size, or -1 for nonsense; rounded up, so the bound on the
// grid's size holds whatever the simulation rounds.
Float AxisCells(Float size, Float cell)
{
	// Example: a 100 cm domain with 3 cm cells gives ceil(33.33) = 34. A size of 0 gives 0 cells,
	// which CheckRunSettings lets through and DescribeGrid reports as an empty grid; callers have
	// already made cell positive.
	if (!std::isfinite(size) || size < 0.0)
		return -1.0;
	return std::ceil(size / cell);
}

} // namespace

// Exact and case-sensitive; *value is left untouched when no name matches.
Bool ParseSolver(const std::string& name, Int32* value)
{
	for (const SolverEntry& s : kSolvers)
		if (name == s.name)
		{
			*value = s.value;
			return true;
		}
	return false;
}

std::string SolverName(Int32 value)
{
	for (const SolverEntry& s : kSolvers)
		if (value == s.value)
			return s.name;
	return "unknown";
}

Bool IsParticleSolver(Int32 value)
{
	// Takes every value from kSolverSph to kSolverApic as one range, so it holds only while the
	// particle solvers' values lie between those two; ChooseFormat uses it to pick point files.
	return value >= kSolverSph && value <= kSolverApic;
}

// Answers 0 when args[i] is none of its four options (the caller then tries its own), -1 with
// *error, or 1 after taking the option and its value; i is left on the value, so the caller's ++i
// reaches the next option.
Int32 ParseSceneOption(const std::vector<std::string>& args, size_t& i, SceneSettings* settings, std::string* error)
{
	const std::string& a = args[i];
	if (a != "--solver" && a != "--frames" && a != "--cell-size" && a != "--set")
		return 0;
	// An option that ends the list has no value; an empty value reaches the checks below and fails
	// there.
	if (i + 1 >= args.size())
	{
		*error = a + " needs a value";
		return -1;
	}
	const std::string& v = args[i + 1];
	if (a == "--set")
	{
		// Splits at the first '=': the name cannot be empty, the value may be, and may itself hold
		// '='. Names and values are checked only later, by ResolveParameters, and a name given
		// twice is applied twice in order by ApplySettings, so the last one wins.
		const size_t eq = v.find('=');
		if (eq == 0 || eq == std::string::npos)
		{
			*error = "--set takes NAME=VALUE, a Fluid parameter by its description name (e.g. SORVANEFLUID_SPH_TARGET_SPACING=0.02), not \"" + v + "\"";
			return -1;
		}
		settings->parameters.push_back(ParameterSetting{v.substr(0, eq), v.substr(eq + 1)});
	}
	else if (a == "--solver")
	{
		Int32 s = 0;
		if (!ParseSolver(v, &s))
		{
			*error = "unknown solver \"" + v + "\" (levelset, smoke, sph, pcisph, pic, flip or apic)";
			return -1;
		}
		settings->solver = s;
	}
	else if (a == "--frames")
	{
		Int64 n = 0;
		// n is Int64, so a value past Int32 is refused by the range check before the narrowing
		// cast below.
		if (!ParseInt(v, &n) || n < 0 || n > kMaxFrames)
		{
			*error = "--frames takes a whole number from 0 to " + std::to_string(kMaxFrames) + ", not \"" + v + "\"";
			return -1;
		}
		settings->frames = static_cast<Int32>(n);
	}
	else
	{
		Float c = 0.0;
		if (!ParseFloat(v, &c) || c < kMinCellSize || c > kMaxCellSize)
		{
			*error = "--cell-size takes a length in centimetres from " + Number(kMinCellSize) + " to " + Number(kMaxCellSize) + ", not \"" + v + "\"";
			return -1;
		}
		settings->cellSize = c;
	}
	// Steps over the value; the caller's own increment then passes the option.
	i += 1;
	return 1;
}

namespace
{

// The registered Fluid's description, or the reason it cannot be had (what names the option).
Bool FluidDescription(const char* what, std::vector<sorvanehost::DescriptionParam>* params, std::string* error)
{
	// The record is a local copy, so its parameter list can be moved out; the loader's own reason
	// is added when it left one.
	sorvanehost::PluginRecord rec;
	if (!sorvanehost::FindPlugin(kFluidId, &rec) || !rec.descriptionInfo.loaded)
	{
		*error = std::string("the module's Fluid has no description to check ") + what + " against" +
			(rec.descriptionInfo.error.empty() ? std::string() : " (" + rec.descriptionInfo.error + ")");
		return false;
	}
	*params = std::move(rec.descriptionInfo.params);
	return true;
}

// Walks one level of sibling groups, indenting two spaces plus two per depth. NumParticles(false)
// counts a group's own particles, true adds its subgroups', and the parenthesis appears only when
// the two differ.
void DescribeGroups(GeListNode* first, Int32 depth, std::string& out)
{
	for (GeListNode* node = first; node; node = node->GetNext())
	{
		const auto* group = static_cast<const TP_PGroup*>(node);
		const Int32 own = group->NumParticles(false);
		const Int32 all = group->NumParticles(true);
		out += std::string(static_cast<size_t>(depth) * 2 + 2, ' ') + "\"" + sorvaneharness::PrintableText(group->GetName().GetStd()) + "\": " + std::to_string(own) +
			" particles" + (all != own ? " (" + std::to_string(all) + " with its subgroups)" : "") + "\n";
		DescribeGroups(node->GetDown(), depth + 1, out);
	}
}

void CollectInstances(BaseObject* op, std::vector<InstanceObject*>& out)
{
	for (; op; op = op->GetNext())
	{
		if (op->GetType() == Oinstance)
			out.push_back(static_cast<InstanceObject*>(op));
		CollectInstances(op->GetDown(), out);
	}
}

// The document's particle groups with their particles, when it has a master system.
std::string DescribeParticles(BaseDocument* doc)
{
	// Empty text without a particle hook, when the hook found is of another type, or when the
	// library is not installed; the type check guards the cast to TP_MasterSystem below.
	BaseSceneHook* hook = doc->FindSceneHook(ID_THINKINGPARTICLES);
	if (!hook || hook->GetType() != ID_THINKINGPARTICLES || !sorvanehost::IsLibraryInstalled(ID_THINKINGPARTICLES))
		return "";
	auto* master = static_cast<TP_MasterSystem*>(hook);
	std::string out = "particle groups (" + std::to_string(master->NumParticles()) + " particles in all):\n";
	TP_PGroupArray top;
	// Only top[0] is handed on: DescribeGroups reaches the other top-level groups through GetNext.
	if (master->GetParticleGroups(nullptr, &top, 0, false) && top.GetCount() > 0)
		DescribeGroups(top[0], 0, out);
	else
		out += "  (none)\n";
	return out;
}

std::string DescribeInstances(BaseDocument* doc)
{
	std::vector<InstanceObject*> instances;
	CollectInstances(doc->GetFirstObject(), instances);
	// No section at all when the tree holds no Instance object or the library is missing.
	if (instances.empty() || !sorvanehost::IsLibraryInstalled(LIBRARY_INSTANCEOBJECT))
		return "";
	std::string out = "Instance objects:\n";
	for (InstanceObject* inst : instances)
	{
		const BaseObject* ref = inst->GetReferenceObject();
		maxon::BaseArray<Matrix> matrices;
		maxon::BaseArray<Vector> colors;
		// If either read fails, the line says the instances are not readable and gives no counts.
		const Bool read = inst->GetInstanceMatrices(matrices) == maxon::OK && inst->GetInstanceColors(colors) == maxon::OK;
		out += "  \"" + sorvaneharness::PrintableText(inst->GetName().GetStd()) + "\": reference " +
			(ref ? "\"" + sorvaneharness::PrintableText(ref->GetName().GetStd()) + "\"" : std::string("(none)")) +
			(read ? ", " + std::to_string(matrices.GetCount()) + " matrices, " + std::to_string(colors.GetCount()) + " colours" : ", (instances not readable)") +
			"\n";
	}
	return out;
}

// Edit distance (insertions, deletions, substitutions), letters compared without case.
size_t EditDistance(std::string_view a, std::string_view b)
{
	// Keeps one row of the distance table: row[j] holds the previous row's value until
	// overwritten, and diagonal carries the old row[j-1]. Example: "SPACNG" against "SPACING"
	// gives 1, one insertion. Only a to z are folded to upper case.
	const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
	std::vector<size_t> row(b.size() + 1);
	for (size_t j = 0; j <= b.size(); ++j)
		row[j] = j;
	for (size_t i = 1; i <= a.size(); ++i)
	{
		size_t diagonal = row[0];
		row[0] = i;
		for (size_t j = 1; j <= b.size(); ++j)
		{
			const size_t above = row[j];
			row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (upper(a[i - 1]) == upper(b[j - 1]) ? 0 : 1)});
			diagonal = above;
		}
	}
	return row[b.size()];
}

// Whether text holds part, letters compared without case.
Bool Contains(std::string_view text, std::string_view part)
{
	// The casts keep toupper defined for bytes above 127; an empty part would match anywhere, but
	// SuggestNames calls this only with four letters or more.
	const auto same = [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b)); };
	return std::search(text.begin(), text.end(), part.begin(), part.end(), same) != text.end();
}

// The Fluid's description file, which lists every parameter with its type and bounds.
std::string DescriptionFile()
{
	sorvanehost::PluginRecord rec;
	if (!sorvanehost::FindPlugin(kFluidId, &rec) || rec.descriptionInfo.path.empty())
		return std::string();
	// lexically_normal drops "." and ".." parts without touching the filesystem; empty text when
	// the plugin or its path is missing, and callers then leave the file out of their messages.
	return std::filesystem::path(rec.descriptionInfo.path).lexically_normal().string();
}

// What follows "the Fluid has no parameter NAME": the settable names closest to it (a typo, the
// wrong case, the name without its prefix), and where every name is listed with its type and
// bounds; all of them when none is close.
std::string SuggestNames(const std::vector<sorvanehost::DescriptionParam>& params, const std::string& typed)
{
	constexpr std::string_view kPrefix = "SORVANEFLUID_";
	// Distance 0 against the prefix means the same letters ignoring case, so
	// "sorvanefluid_frame_count" also loses its prefix.
	const auto bare = [&](std::string_view n) { return n.size() > kPrefix.size() && EditDistance(n.substr(0, kPrefix.size()), kPrefix) == 0 ? n.substr(kPrefix.size()) : n; };
	const std::string_view word = bare(typed);
	// Example: typed "SPH_TARGET_SPACNG" (17 letters) allows a distance of 5, a short word such as
	// "DENSITY" only 2.
	const size_t within = std::max<size_t>(2, word.size() / 3);
	std::vector<std::pair<size_t, std::string>> close; // (distance, name), in description order
	std::string all;
	for (const sorvanehost::DescriptionParam& p : params)
	{
		if (!IsSettable(p))
			continue;
		all += (all.empty() ? "" : ", ") + p.symbol;
		// The smaller of the whole-name and the prefix-free distances, so a name typed without its
		// prefix or in lower case scores as close as a typo.
		size_t d = std::min(EditDistance(typed, p.symbol), EditDistance(word, bare(p.symbol)));
		if (word.size() >= 4 && Contains(p.symbol, word))
			d = std::min<size_t>(d, 1); // a part of the name, "SPACING" say
		if (d <= within)
			close.emplace_back(d, p.symbol);
	}
	// Stable, so names at the same distance keep description order; at most three are offered,
	// joined as "A, B or C".
	std::stable_sort(close.begin(), close.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
	if (close.size() > 3)
		close.resize(3);
	const std::string file = DescriptionFile();
	if (close.empty())
		return " (it has " + all + (file.empty() ? std::string() : "; their types and bounds are in " + file) + ")";
	std::string out = "; did you mean ";
	for (size_t i = 0; i < close.size(); ++i)
		out += std::string(i == 0 ? "" : i + 1 == close.size() ? " or " : ", ") + close[i].second;
	return out + "?" + (file.empty() ? std::string() : " (every name, with its type and bounds, is in " + file + ")");
}

RESOLVE ResolveParametersIn(const std::vector<sorvanehost::DescriptionParam>& params, const std::vector<ParameterSetting>& settings,
	std::vector<ResolvedParameter>* resolved, std::string* error)
{
	for (const ParameterSetting& s : settings)
	{
		// Exact, case-sensitive match on the description name; SuggestNames handles the near
		// misses.
		const auto param = std::find_if(params.begin(), params.end(), [&](const sorvanehost::DescriptionParam& p) { return p.symbol == s.name; });
		if (param == params.end())
		{
			*error = "--set: the Fluid has no parameter \"" + s.name + "\"" + SuggestNames(params, s.name);
			// Returns at the first setting that fails, leaving in resolved those converted before
			// it.
			return RESOLVE::USAGE;
		}
		ResolvedParameter r;
		r.id = param->id;
		r.name = s.name;
		if (!ConvertValue(*param, s.value, &r, error))
		{
			*error = "--set: " + *error;
			return RESOLVE::USAGE;
		}
		resolved->push_back(std::move(r));
	}
	return RESOLVE::OK;
}

} // namespace

RESOLVE ResolveParameters(const std::vector<ParameterSetting>& settings, std::vector<ResolvedParameter>* resolved, std::string* error)
{
	// Without any --set the description is never consulted, so a run without --set needs no loaded
	// description.
	resolved->clear();
	if (settings.empty())
		return RESOLVE::OK;
	std::vector<sorvanehost::DescriptionParam> params;
	if (!FluidDescription("--set", &params, error))
		return RESOLVE::NO_DESCRIPTION;
	return ResolveParametersIn(params, settings, resolved, error);
}

RESOLVE ResolveButtons(const std::vector<std::string>& names, std::vector<Int32>* ids, std::string* error)
{
	ids->clear();
	if (names.empty())
		return RESOLVE::OK;
	std::vector<sorvanehost::DescriptionParam> params;
	if (!FluidDescription("--press", &params, error))
		return RESOLVE::NO_DESCRIPTION;
	for (const std::string& name : names)
	{
		const auto param = std::find_if(params.begin(), params.end(), [&](const sorvanehost::DescriptionParam& p) { return p.symbol == name; });
		// The simulate button is refused, since RunJob presses it itself; the list of offered
		// buttons leaves it out for the same reason.
		if (param == params.end() || param->type != "BUTTON" || param->id == kFluidSimulate)
		{
			std::string buttons;
			for (const sorvanehost::DescriptionParam& p : params)
				if (p.type == "BUTTON" && p.id != kFluidSimulate)
					buttons += (buttons.empty() ? "" : ", ") + p.symbol;
			*error = "--press: " + (param == params.end() ? "the Fluid has no button \"" + name + "\""
								   : param->id == kFluidSimulate ? name + " is what run presses itself"
																 : name + " is no button")
				+ " (it has " + buttons + ")";
			return RESOLVE::USAGE;
		}
		ids->push_back(param->id);
	}
	return RESOLVE::OK;
}

// Exit codes: 0 when resolved, 2 for a usage error with the pointer to --help, 1 when the
// description is missing.
int ReportResolve(const char* command, RESOLVE result, const std::string& error)
{
	switch (result)
	{
		case RESOLVE::OK: return 0;
		case RESOLVE::USAGE:
			std::fprintf(stderr, "sorvane-host: %s: %s\n(sorvane-host --help lists the commands and their options)\n", command, error.c_str());
			return 2;
		case RESOLVE::NO_DESCRIPTION:
			std::fprintf(stderr, "sorvane-host: %s\n", error.c_str());
			return 1;
	}
	// Reached only for a value outside the three cases above.
	return 1;
}

int ResolveForCommand(const char* command, const SceneSettings& settings, std::vector<ResolvedParameter>* resolved)
{
	std::string error;
	// Notes are told only once every setting has resolved, so a failing command prints no half
	// list of clamps.
	if (const int rc = ReportResolve(command, ResolveParameters(settings.parameters, resolved, &error), error); rc != 0)
		return rc;
	// A changed value is told with the problems, on standard error (run --quiet keeps it).
	for (const ResolvedParameter& p : *resolved)
		if (!p.note.empty())
			std::fprintf(stderr, "note: %s\n", p.note.c_str());
	return 0;
}

void GiveParticleMaster(BaseDocument* doc)
{
	// Adds the master only when the library is installed and the document has none, so calling it
	// again, as RunJob does after BuildDefaultScene, changes nothing.
	if (doc && sorvanehost::IsLibraryInstalled(ID_THINKINGPARTICLES) && !doc->FindSceneHook(ID_THINKINGPARTICLES))
		sorvanehost::AddParticleMaster(doc);
}

BaseDocument* BuildDefaultScene(std::string* error)
{
	sorvanehost::PluginRecord rec;
	// The module's own New Scene command builds the Fluid and Emitter; a record of another kind
	// under that id is refused.
	if (!sorvanehost::FindPlugin(kNewSceneCommand, &rec) || rec.kind != sorvanehost::PLUGINKIND::COMMAND)
	{
		*error = "the module registered no \"New Scene\" command (" + std::to_string(kNewSceneCommand) + ")";
		return nullptr;
	}
	BaseDocument* doc = BaseDocument::Alloc();
	if (!doc)
	{
		*error = "cannot make a document";
		return nullptr;
	}
	// The frame rate and the particle master are set before the command runs, so the scene it
	// builds finds both.
	doc->SetFps(kDefaultFps);
	GiveParticleMaster(doc);
	sorvanehost::ExecuteCommand(kNewSceneCommand, doc);
	BaseObject* scene = doc->GetFirstObject();
	// Each failure from here on frees the document, so a null return never leaves one behind.
	BaseObject* emitter = FindFirst(scene, kEmitterId);
	if (!emitter || FindFluids(doc).empty())
	{
		*error = "\"New Scene\" made no Fluid and Emitter";
		BaseDocument::Free(doc);
		return nullptr;
	}
	BaseObject* sphere = BaseObject::Alloc(Osphere);
	if (!sphere)
	{
		*error = "cannot make the Sphere object";
		BaseDocument::Free(doc);
		return nullptr;
	}
	sphere->SetName("Sphere");
	sphere->SetParameter(DescID(PRIM_SPHERE_RAD), GeData(Float(15.0)), DESCFLAGS_SET::NONE);
	sphere->SetAbsPos(Vector(50.0, 75.0, 50.0));
	// Inserted at the top level after the first object; scene is not null here, since FindFirst
	// found an Emitter under it.
	doc->InsertObject(sphere, nullptr, scene);
	GeData link;
	link.SetBaseList2D(sphere);
	// The Emitter's source link is pointed at the new Sphere.
	sorvaneharness::SetParam(emitter, kEmitterSource, link);
	return doc;
}

BaseDocument* LoadScene(const std::string& path, std::string* error, std::string* warnings)
{
	std::string why;
	// why carries the loader's reason on failure and its warnings on success; an empty reason on
	// failure becomes "not a scene file".
	BaseDocument* doc = sorvanehost::LoadDocumentFile(path, &why);
	if (!doc)
	{
		*error = "cannot load " + path + ": " + (why.empty() ? std::string("not a scene file") : why);
		return nullptr;
	}
	if (warnings)
		*warnings = why;
	return doc;
}

std::vector<BaseObject*> FindFluids(BaseDocument* doc)
{
	std::vector<BaseObject*> out;
	if (doc)
		CollectFluids(doc->GetFirstObject(), out);
	return out;
}

Bool ApplySettings(BaseObject* fluid, const SceneSettings& settings, std::string* error, const std::vector<ResolvedParameter>& parameters)
{
	// Explicit options go first and the --set parameters after, so a --set of the solver, frame
	// count or cell size overrides the option; the check then covers the Fluid's final values,
	// including those the loaded scene brought.
	if (settings.solver)
		sorvaneharness::SetParam(fluid, kFluidSolver, GeData(*settings.solver));
	if (settings.frames)
		sorvaneharness::SetParam(fluid, kFluidFrameCount, GeData(*settings.frames));
	if (settings.cellSize)
		sorvaneharness::SetParam(fluid, kFluidCellSize, GeData(*settings.cellSize));
	for (const ResolvedParameter& p : parameters)
		sorvaneharness::SetParam(fluid, p.id, p.value);
	return CheckRunSettings(fluid, error);
}

Bool CheckRunSettings(BaseObject* fluid, std::string* error)
{
	const BaseContainer* bc = fluid->GetDataInstance();
	const Int32 frames = bc->GetInt32(kFluidFrameCount, 0);
	const Int32 solver = bc->GetInt32(kFluidSolver, 0);
	if (frames < 0 || frames > kMaxFrames)
	{
		*error = "the Fluid's frame count " + std::to_string(frames) + " is outside 0 to " + std::to_string(kMaxFrames);
		return false;
	}
	if (SolverName(solver) == "unknown")
	{
		*error = "the Fluid's solver value " + std::to_string(solver) + " is none of 1101 to 1107";
		return false;
	}
	// The smoke solver is not checked against domain or cell size.
	if (solver == kSolverSmoke)
		return true; // a fixed set-up of its own
	Float size[3];
	for (Int32 k = 0; k < 3; ++k)
		size[k] = bc->GetFloat(kFluidDomainX + k, 0.0);
	Float step = 0.0;
	std::string what;
	if (solver == kSolverSph || solver == kSolverPciSph)
	{
		const Float spacing = bc->GetFloat(kFluidSphSpacing, 0.0); // metres
		if (!std::isfinite(spacing) || spacing <= 0.0)
		{
			*error = "the Fluid's SPH target spacing " + Number(spacing) + " m is not a positive length";
			return false;
		}
		// The spacing is in metres and the domain in centimetres; 0.02 m becomes a 2 cm step.
		step = spacing * 100.0;
		what = "particle lattice";
	}
	else
	{
		step = bc->GetFloat(kFluidCellSize, 0.0);
		if (!std::isfinite(step) || step < kMinCellSize)
		{
			*error = "the Fluid's cell size " + Number(step) + " cm is below " + Number(kMinCellSize) + " cm";
			return false;
		}
		what = "grid";
	}
	// Counted in Float, so a huge grid cannot overflow. Example: a 200 x 100 x 100 cm domain with
	// 1 cm cells is 2,000,000 cells, compared with kMaxGridCells.
	Float cells = 1.0;
	std::string dims;
	for (Int32 k = 0; k < 3; ++k)
	{
		const Float n = AxisCells(size[k], step);
		// Only a negative or non-finite size lands here; a size of 0 passes with 0 cells.
		if (n < 0.0)
		{
			*error = "the Fluid's domain size " + Number(size[k]) + " cm is not a length";
			return false;
		}
		cells *= n;
		if (k > 0)
			dims += 'x';
		dims += Number(n);
	}
	if (cells > static_cast<Float>(kMaxGridCells))
	{
		*error = "the " + what + " of " + dims + " cells is too large (at most " + std::to_string(kMaxGridCells) +
			" cells); choose a larger " + (what == "grid" ? "--cell-size" : "SPH target spacing") + " or a smaller domain";
		return false;
	}
	return true;
}

GridInfo DescribeGrid(BaseObject* fluid)
{
	GridInfo g;
	const BaseContainer* bc = fluid->GetDataInstance();
	const Int32 solver = bc->GetInt32(kFluidSolver, 0);
	if (solver == kSolverSmoke)
	{
		g.text = "its own fixed grid";
		return g;
	}
	if (solver == kSolverSph || solver == kSolverPciSph)
	{
		g.text = "particle spacing " + Number(bc->GetFloat(kFluidSphSpacing, 0.0)) + " m";
		return g;
	}
	// The simulation's count: the domain over the cell size, truncated.
	const Float step = bc->GetFloat(kFluidCellSize, 0.0);
	std::vector<Int32> emptyAxes;
	for (Int32 k = 0; k < 3; ++k)
	{
		// Truncated, unlike AxisCells' ceil: the check bounds the largest grid, this shows the
		// count the comment above gives for the simulation. Example: 100 cm over 3 cm is 33. A
		// step of 0 or less makes every axis 0.
		const Float n = step > 0.0 ? std::trunc(bc->GetFloat(kFluidDomainX + k, 0.0) / step) : 0.0;
		if (k > 0)
			g.cells += 'x';
		g.cells += Number(n);
		// Written as !(n >= 1) so a NaN count also marks the axis empty.
		if (!(n >= 1.0))
			emptyAxes.push_back(k);
	}
	g.empty = !emptyAxes.empty();
	g.cells += " cells";
	g.text = "cell size " + Number(step) + " cm (" + g.cells + (g.empty ? ": the grid is empty)" : ")");
	if (!g.empty)
		return g;
	// Names the domain size that holds no cell: a size of none is the domain's fault, a smaller
	// one the cell size's.
	constexpr const char* kAxes[] = {"x", "y", "z"};
	constexpr const char* kSizeNames[] = {"SORVANEFLUID_DOMAIN_SIZE_X", "SORVANEFLUID_DOMAIN_SIZE_Y", "SORVANEFLUID_DOMAIN_SIZE_Z"};
	std::string sizes, zeroNames;
	Float smallest = std::numeric_limits<Float>::infinity();
	for (size_t i = 0; i < emptyAxes.size(); ++i)
	{
		const Int32 k = emptyAxes[i];
		const Float size = bc->GetFloat(kFluidDomainX + k, 0.0);
		sizes += std::string(i == 0 ? "" : i + 1 == emptyAxes.size() ? " and " : ", ") + Number(size) + " cm along " + kAxes[k];
		// Zero, negative and NaN sizes are named as the domain's fault; a positive size below the
		// cell size blames the cell size, and the smallest such size is suggested as the largest
		// cell size that still gives a cell.
		if (!(size > 0.0))
			zeroNames += std::string(zeroNames.empty() ? "" : ", ") + kSizeNames[k];
		else
			smallest = std::min(smallest, size);
	}
	g.cause = "the Fluid's domain size (" + sizes + ") is below the cell size (" + Number(step) + " cm): ";
	if (!zeroNames.empty())
		g.cause += "give " + zeroNames + " a size of at least one cell";
	// Finite only when at least one empty axis had a positive size. Example: x at 2 cm with 5 cm
	// cells asks for a --cell-size of at most 2 cm.
	if (std::isfinite(smallest))
		g.cause += std::string(zeroNames.empty() ? "" : ", and ") + "choose a --cell-size of at most " + Number(smallest) + " cm or a larger domain size";
	return g;
}

Int32 ForEachCachedFrame(BaseObject* fluid, const std::function<Bool(Int32, const PolygonObject&)>& visit)
{
	// A Fluid outside any document has no time to step and counts 0 frames.
	BaseDocument* doc = fluid ? fluid->GetDocument() : nullptr;
	if (!doc)
		return 0;
	const BaseTime saved = doc->GetTime();
	const Float fps = static_cast<Float>(doc->GetFps());
	Int32 count = 0;
	// The cache ends at the first frame whose evaluated output is no polygon object;
	// kMaxProbedFrames bounds the walk.
	for (Int32 f = 0; f < kMaxProbedFrames; ++f)
	{
		doc->SetTime(BaseTime(static_cast<Float>(f), fps));
		BaseObject* out = sorvanehost::Evaluate(fluid);
		if (!out || out->GetType() != Opolygon)
			break;
		// Counted before visit, so a frame whose visit stops the walk is included:
		// CountCachedFrames with limit 1 counts 1 as soon as one frame exists.
		++count;
		if (!visit(f, *static_cast<const PolygonObject*>(out)))
			break;
	}
	// Restored on every exit from the loop, so the walk leaves the document's time as it found it.
	doc->SetTime(saved);
	return count;
}

Int32 PlayCachedFrames(BaseObject* fluid)
{
	// Every frame is evaluated in turn; the document then stays on the last, evaluated once more
	// so what depends on the Fluid shows it. With no frames the time stays as restored.
	const Int32 count = ForEachCachedFrame(fluid, [](Int32, const PolygonObject&) { return true; });
	BaseDocument* doc = fluid ? fluid->GetDocument() : nullptr;
	if (count > 0 && doc)
	{
		doc->SetTime(BaseTime(static_cast<Float>(count - 1), static_cast<Float>(doc->GetFps())));
		sorvanehost::Evaluate(fluid);
	}
	return count;
}

std::string DescribeDocument(BaseDocument* doc)
{
	std::string out;
	char line[256];
	std::snprintf(line, sizeof(line), "frame rate: %d fps\ncurrent frame: %d\n", static_cast<int>(doc->GetFps()),
		static_cast<int>(doc->GetTime().GetFrame(static_cast<Float>(doc->GetFps()))));
	out += line;
	out += "object tree:\n";
	const std::string tree = sorvaneharness::FormatTree(doc);
	size_t start = 0;
	while (start < tree.size())
	{
		const size_t end = tree.find('\n', start);
		out += "  " + tree.substr(start, end == std::string::npos ? std::string::npos : end - start) + "\n";
		if (end == std::string::npos)
			break;
		start = end + 1;
	}
	if (tree.empty())
		out += "  (empty)\n";
	// As stored, before the Fluids below are evaluated.
	out += DescribeParticles(doc);
	out += DescribeInstances(doc);
	for (BaseObject* fluid : FindFluids(doc))
	{
		const BaseContainer* bc = fluid->GetDataInstance();
		const Int32 solver = bc->GetInt32(kFluidSolver, 0);
		out += "Fluid \"" + sorvaneharness::PrintableText(fluid->GetName().GetStd()) + "\": solver " + SolverName(solver) + " (" +
			std::to_string(solver) + "), frame count " + std::to_string(bc->GetInt32(kFluidFrameCount, 0)) + ", cell size " +
			Number(bc->GetFloat(kFluidCellSize, 0.0)) + " cm\n";
		std::string frames;
		const Int32 n = ForEachCachedFrame(fluid, [&](Int32 f, const PolygonObject& op) {
			const Int32 points = op.GetPointCount();
			const Int32 polygons = op.GetPolygonCount();
			const std::span<const CPolygon> polys(op.GetPolygonR(), static_cast<size_t>(polygons));
			// Same choice as WriteFrame, so "(point cloud)" marks the frames that would be written
			// as PLY files.
			const Bool cloud = ChooseFormat(points, polys, IsParticleSolver(solver)) == FrameFormat::PLY;
			// line is reused for every frame; snprintf cuts a longer line to its 256 bytes.
			std::snprintf(line, sizeof(line), "    frame %d: %d points, %d polygons%s\n", static_cast<int>(f), static_cast<int>(points),
				static_cast<int>(polygons), cloud ? " (point cloud)" : "");
			frames += line;
			return true;
		});
		out += "  cached frames: " + std::to_string(n) + "\n" + frames;
	}
	return out;
}

} // namespace sorvanecli
