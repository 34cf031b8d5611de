// Status bar, console, events: one ordered, thread-tagged capture with synchronous observers.
#include "internal.h"

namespace sorvanehost
{

namespace
{
// Guards events, sequence, status text and bar together, so a status read matches the latest
// recorded status event.
std::mutex g_capMutex;
std::vector<CapturedEvent> g_events;
Int64 g_seq = 0;
std::string g_statusText;
Int32 g_statusBar = 0;
constexpr size_t kMaxEvents = 1000000; // the oldest half is dropped beyond this

std::mutex g_obsMutex;
// Held by shared_ptr so NotifyObservers can call copies after releasing g_obsMutex; an observer
// removed meanwhile still receives the event in flight.
std::vector<std::pair<Int32, std::shared_ptr<std::function<void(const CapturedEvent&)>>>> g_observers;
Int32 g_nextObserver = 1;
} // namespace

// Calls observers on the recording thread, in the order they were added, outside both locks, so an
// observer may record events or add and remove observers without deadlock.
void NotifyObservers(const CapturedEvent& ev)
{
	std::vector<std::shared_ptr<std::function<void(const CapturedEvent&)>>> obs;
	{
		std::lock_guard<std::mutex> lock(g_obsMutex);
		for (auto& o : g_observers)
			obs.push_back(o.second);
	}
	for (auto& o : obs)
		(*o)(ev);
}

// The sequence number is assigned under the same lock as the append, so stored order matches seq.
// Notification happens after the lock, so two threads' observers may see events out of seq order.
void Record(CapturedEvent ev)
{
	ev.thread = std::this_thread::get_id();
	{
		std::lock_guard<std::mutex> lock(g_capMutex);
		ev.seq = ++g_seq;
		switch (ev.kind)
		{
			case EVENTKIND::STATUS_TEXT: g_statusText = ev.text; break;
			case EVENTKIND::STATUS_BAR: g_statusBar = static_cast<Int32>(ev.value); break;
			case EVENTKIND::STATUS_CLEAR:
				g_statusText.clear();
				g_statusBar = 0;
				break;
			default: break;
		}
		if (g_events.size() >= kMaxEvents)
			g_events.erase(g_events.begin(), g_events.begin() + static_cast<std::ptrdiff_t>(kMaxEvents / 2));
		g_events.push_back(ev);
	}
	NotifyObservers(ev);
}

std::vector<CapturedEvent> GetEvents()
{
	std::lock_guard<std::mutex> lock(g_capMutex);
	return g_events;
}

std::vector<CapturedEvent> GetEvents(EVENTKIND kind)
{
	std::vector<CapturedEvent> out;
	std::lock_guard<std::mutex> lock(g_capMutex);
	for (const auto& e : g_events)
		if (e.kind == kind)
			out.push_back(e);
	return out;
}

Int64 CountEvents(EVENTKIND kind)
{
	Int64 n = 0;
	std::lock_guard<std::mutex> lock(g_capMutex);
	for (const auto& e : g_events)
		if (e.kind == kind)
			++n;
	return n;
}

// g_seq is not reset, so sequence numbers continue after a clear.
void ClearEvents()
{
	std::lock_guard<std::mutex> lock(g_capMutex);
	g_events.clear();
	g_statusText.clear();
	g_statusBar = 0;
}

std::string GetStatusText()
{
	std::lock_guard<std::mutex> lock(g_capMutex);
	return g_statusText;
}

Int32 GetStatusBar()
{
	std::lock_guard<std::mutex> lock(g_capMutex);
	return g_statusBar;
}

Int32 AddObserver(std::function<void(const CapturedEvent&)> observer)
{
	std::lock_guard<std::mutex> lock(g_obsMutex);
	// Handles start at 1 and are never reused.
	const Int32 h = g_nextObserver++;
	g_observers.emplace_back(h, std::make_shared<std::function<void(const CapturedEvent&)>>(std::move(observer)));
	return h;
}

// An unknown or already removed handle is ignored.
void RemoveObserver(Int32 handle)
{
	std::lock_guard<std::mutex> lock(g_obsMutex);
	for (auto it = g_observers.begin(); it != g_observers.end(); ++it)
	{
		if (it->first == handle)
		{
			g_observers.erase(it);
			return;
		}
	}
}

// One captured event of the given kind, text and value.
static void RecordEvent(EVENTKIND kind, std::string text = {}, Int64 value = 0)
{
	CapturedEvent ev;
	ev.kind = kind;
	ev.text = std::move(text);
	ev.value = value;
	Record(std::move(ev));
}

} // namespace sorvanehost

using namespace sorvanehost;

void StatusSetText(const maxon::String& text)
{
	RecordEvent(EVENTKIND::STATUS_TEXT, text.GetStd());
}

void StatusSetBar(Int32 percent)
{
	RecordEvent(EVENTKIND::STATUS_BAR, {}, percent);
}

void StatusSetSpin()
{
	RecordEvent(EVENTKIND::STATUS_SPIN);
}

void StatusClear()
{
	RecordEvent(EVENTKIND::STATUS_CLEAR);
}

void GePrint(const maxon::String& text)
{
	RecordEvent(EVENTKIND::CONSOLE, text.GetStd());
}

void EventAdd(EVENT flags)
{
	RecordEvent(EVENTKIND::EVENTADD, {}, static_cast<Int64>(flags));
}

void SpecialEventAdd(Int32 messageId, UInt p1, UInt p2)
{
	CapturedEvent ev;
	ev.kind = EVENTKIND::SPECIALEVENT;
	// The message id travels in value, next to both parameters.
	ev.value = messageId;
	ev.p1 = p1;
	ev.p2 = p2;
	Record(std::move(ev));
}
