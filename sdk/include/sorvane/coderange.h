// Where a loaded program or library keeps its code, so a fault plan can tell whose call it is
// asked about (not part of the SDK the plugin codes against).
#pragma once

#include <link.h>

#include <cstdint>
#include <cstring>

namespace sorvanehost
{

// The executable segments of one loaded object, from its lowest to its highest address.
struct CodeRange
{
	uintptr_t begin = 0;
	uintptr_t end = 0;

	bool IsEmpty() const { return end <= begin; }
	bool Contains(const void* address) const
	{
		const auto a = reinterpret_cast<uintptr_t>(address);
		return a >= begin && a < end;
	}
};

namespace detail
{
struct CodeSearch
{
	const void* address = nullptr; // the object holding this address (any segment)
	const char* namePart = nullptr; // or the first object whose file name contains this
	CodeRange found;
};

inline int VisitLoadedObject(dl_phdr_info* info, size_t, void* data)
{
	CodeSearch& search = *static_cast<CodeSearch*>(data);
	const auto address = reinterpret_cast<uintptr_t>(search.address);
	CodeRange code{UINTPTR_MAX, 0};
	bool holds = false;
	for (int i = 0; i < info->dlpi_phnum; ++i)
	{
		const ElfW(Phdr)& ph = info->dlpi_phdr[i];
		if (ph.p_type != PT_LOAD)
			continue;
		const uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
		const uintptr_t end = begin + ph.p_memsz;
		holds = holds || (search.address != nullptr && address >= begin && address < end);
		if ((ph.p_flags & PF_X) != 0)
		{
			code.begin = begin < code.begin ? begin : code.begin;
			code.end = end > code.end ? end : code.end;
		}
	}
	const char* name = info->dlpi_name != nullptr ? info->dlpi_name : "";
	const bool named = search.namePart != nullptr && std::strstr(name, search.namePart) != nullptr;
	if ((!holds && !named) || code.end == 0)
		return 0;
	search.found = code;
	return 1;
}
} // namespace detail

// The code of the loaded object holding address; empty when no object holds it.
inline CodeRange FindCodeRange(const void* address)
{
	detail::CodeSearch search;
	search.address = address;
	dl_iterate_phdr(detail::VisitLoadedObject, &search);
	return search.found;
}

// The code of the first loaded object whose file name contains namePart; empty when none does.
inline CodeRange FindLibraryCode(const char* namePart)
{
	detail::CodeSearch search;
	search.namePart = namePart;
	dl_iterate_phdr(detail::VisitLoadedObject, &search);
	return search.found;
}

} // namespace sorvanehost
