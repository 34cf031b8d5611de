// The Fluid's own record in scene files: the frame cache, the particle group link, the particle
// ids, the stored colours and the parked particle ids, by disk level; and what a damaged record
// does.
#include <functional>

#include "fluid_fixture.h"

namespace
{

using sorvanehost::FAULT;

class FluidStorageTest : public FluidTest
{
protected:
  void SetUp() override
  {
    FluidTest::SetUp();
    ASSERT_NE(data->frameCache.Append(MakeFrame({Vector(1, 2, 3), Vector(-4, 5.5, 6)})), maxon::FAILED);
    PolygonObject* mesh = MakeFrame({Vector(0, 0, 0), Vector(1, 0, 0), Vector(0, 1, 0)});
    ASSERT_NE(mesh, nullptr);
    ASSERT_TRUE(mesh->ResizeObject(3, 1));
    mesh->GetPolygonW()[0] = CPolygon(0, 1, 2);
    ASSERT_NE(data->frameCache.Append(mesh), maxon::FAILED);
    ASSERT_NE(data->frameCache.Append(MakeFrame({})), maxon::FAILED);
    for (const Int32 id : {11, 12, 13})
      ASSERT_NE(data->particleIds.Append(id), maxon::FAILED);
    for (const Vector32 c : {Vector32(0.25f, 0.5f, 1.0f), Vector32(1.0f, 0.0f, 0.125f)})
      ASSERT_NE(data->particleColors.Append(c), maxon::FAILED);
    group = BaseObject::Alloc(Onull);
    ASSERT_NE(group, nullptr);
    doc->InsertObject(group, nullptr, nullptr);
    data->particleGroupLink->SetLink(group);
  }

  std::vector<UChar> Record(BaseObject* op)
  {
    HyperFile hf;
    EXPECT_TRUE(sorvanehost::WriteNodeRecord(op, &hf));
    return hf.GetBytes();
  }

  // A fresh Fluid (in no document) that reads bytes at level; the caller frees it.
  BaseObject* ReadInto(const std::vector<UChar>& bytes, Int32 level, Bool* ok)
  {
    BaseObject* op = NewFluid(nullptr);
    if (op == nullptr)
      return nullptr;
    HyperFile hf(bytes);
    *ok = sorvanehost::ReadNodeRecord(op, &hf, level);
    return op;
  }

  void ExpectSameCache(const SorvaneFluid* read)
  {
    ASSERT_EQ(read->frameCache.GetCount(), data->frameCache.GetCount());
    for (Int i = 0; i < read->frameCache.GetCount(); ++i)
    {
      const auto* a = static_cast<const PolygonObject*>(read->frameCache[i]);
      const auto* b = static_cast<const PolygonObject*>(data->frameCache[i]);
      EXPECT_EQ(a->GetType(), Opolygon);
      EXPECT_EQ(Points(a), Points(b)) << i;
      ASSERT_EQ(a->GetPolygonCount(), b->GetPolygonCount()) << i;
      for (Int32 k = 0; k < a->GetPolygonCount(); ++k)
        EXPECT_EQ(a->GetPolygonR()[k], b->GetPolygonR()[k]);
    }
  }

  static std::vector<Int32> Ids(const SorvaneFluid* f) { return std::vector<Int32>(f->particleIds.begin(), f->particleIds.end()); }
  static std::vector<Int32> Parked(const SorvaneFluid* f)
  {
    return std::vector<Int32>(f->ParkedParticleIds().begin(), f->ParkedParticleIds().end());
  }

  // The Fluid's record as an older level held it, written field by field.
  void WriteLevel(HyperFile& hf, Int32 level)
  {
    hf.WriteInt32(static_cast<Int32>(data->frameCache.GetCount()));
    for (BaseObject* f : data->frameCache)
      f->WriteObject(&hf);
    if (level < 1)
      return;
    data->particleGroupLink->Write(&hf);
    hf.WriteInt32(static_cast<Int32>(data->particleIds.GetCount()));
    for (const Int32 id : data->particleIds)
      hf.WriteInt32(id);
    if (level < 3)
      return;
    hf.WriteInt32(static_cast<Int32>(data->particleColors.GetCount()));
    for (const Vector32& c : data->particleColors)
      hf.WriteVector32(c);
  }
  static std::vector<Vector32> Colors(const SorvaneFluid* f)
  {
    return std::vector<Vector32>(f->particleColors.begin(), f->particleColors.end());
  }

  BaseObject* group = nullptr;
};

TEST_F(FluidStorageTest, RoundTripAtLevelFour)
{
  Bool ok = false;
  BaseObject* read = ReadInto(Record(fluid), 4, &ok);
  ASSERT_NE(read, nullptr);
  EXPECT_TRUE(ok);
  ExpectSameCache(Data(read));
  EXPECT_EQ(Ids(Data(read)), Ids(data));
  EXPECT_EQ(Colors(Data(read)), Colors(data));
  EXPECT_EQ(Data(read)->particleGroupLink->GetLinkId(), group->GetPersistentId());
  EXPECT_TRUE(Parked(Data(read)).empty());
  BaseObject::Free(read);
}

// Level 4 adds the parked ids after the colours: a count, then the ids in order. They read
// back, and the node writes them again at the end of its record.
TEST_F(FluidStorageTest, ParkedIdsFollowTheColours)
{
  const auto writeParked = [](HyperFile& to) {
    to.WriteInt32(3);
    for (const Int32 id : {21, 23, 22})
      to.WriteInt32(id);
  };
  HyperFile hf, parked;
  WriteLevel(hf, 3);
  writeParked(hf);
  writeParked(parked);

  Bool ok = false;
  BaseObject* read = ReadInto(hf.GetBytes(), 4, &ok);
  ASSERT_NE(read, nullptr);
  EXPECT_TRUE(ok);
  EXPECT_EQ(Ids(Data(read)), Ids(data));
  EXPECT_EQ(Colors(Data(read)), Colors(data));
  EXPECT_EQ(Parked(Data(read)), (std::vector<Int32>{21, 23, 22}));
  // Written again, the record ends with the same field.
  const std::vector<UChar> again = Record(read);
  const std::vector<UChar>& tail = parked.GetBytes();
  ASSERT_GE(again.size(), tail.size());
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), again.end() - static_cast<std::ptrdiff_t>(tail.size())));
  BaseObject::Free(read);
}

// Whole scene: the Fluid's record rides along with the document and its link still finds the group.
TEST_F(FluidStorageTest, SceneFileKeepsTheCacheAndTheGroupLink)
{
  std::vector<UChar> bytes;
  std::string error;
  ASSERT_TRUE(sorvanehost::SaveDocument(doc, &bytes, &error)) << error;
  BaseDocument* loaded = sorvanehost::LoadDocument(bytes, &error);
  ASSERT_NE(loaded, nullptr) << error;
  BaseObject* op = loaded->GetFirstObject();
  while (op != nullptr && op->GetType() != ID_SORVANEFLUID)
    op = op->GetNext();
  ASSERT_NE(op, nullptr);
  ExpectSameCache(Data(op));
  EXPECT_EQ(Ids(Data(op)), Ids(data));
  EXPECT_EQ(Colors(Data(op)), Colors(data));
  BaseList2D* target = Data(op)->particleGroupLink->GetLink(loaded);
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(target->GetType(), Onull);
  BaseDocument::Free(loaded);
}

TEST_F(FluidStorageTest, DontSaveFlagKeepsFramesOutButNotTheRest)
{
  fluid->GetDataInstance()->SetInt32(SORVANEFLUID_DONT_SAVE_CACHE, 5);
  const std::vector<UChar> bytes = Record(fluid);

  // The record starts with a frame count of 0 and goes straight on with the link.
  HyperFile expected;
  expected.WriteInt32(0);
  data->particleGroupLink->Write(&expected);
  ASSERT_GE(bytes.size(), expected.GetBytes().size());
  EXPECT_TRUE(std::equal(expected.GetBytes().begin(), expected.GetBytes().end(), bytes.begin()));

  Bool ok = false;
  BaseObject* read = ReadInto(bytes, 4, &ok);
  ASSERT_NE(read, nullptr);
  EXPECT_TRUE(ok);
  EXPECT_EQ(Data(read)->frameCache.GetCount(), 0);
  EXPECT_EQ(Ids(Data(read)), Ids(data));
  EXPECT_EQ(Colors(Data(read)), Colors(data));
  BaseObject::Free(read);
}

// Records of the older levels, written field by field as those levels held them.
TEST_F(FluidStorageTest, OlderLevelsFillWhatTheyHold)
{
  HyperFile level0, level1, level3;
  WriteLevel(level0, 0);
  WriteLevel(level1, 1);
  WriteLevel(level3, 3);

  const Vector32 kept(7, 7, 7);
  const struct
  {
    Int32 level;
    const HyperFile* record;
    Bool linked;
    Bool ids;
    Bool colors;
  } cases[] = {
    {0, &level0, false, false, false},
    {1, &level1, true, true, false},
    {2, &level1, true, true, false},
    {3, &level3, true, true, true},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.level);
    BaseObject* op = NewFluid(nullptr);
    ASSERT_NE(op, nullptr);
    SorvaneFluid* read = Data(op);
    // What a level does not hold keeps the node's value.
    ASSERT_NE(read->particleColors.Append(kept), maxon::FAILED);
    ASSERT_NE(read->particleIds.Append(99), maxon::FAILED);
    HyperFile hf(c.record->GetBytes());
    EXPECT_TRUE(sorvanehost::ReadNodeRecord(op, &hf, c.level));
    ExpectSameCache(read);
    EXPECT_EQ(read->particleGroupLink->GetLinkId(), c.linked ? group->GetPersistentId() : 0);
    EXPECT_EQ(Ids(read), c.ids ? Ids(data) : std::vector<Int32>{99});
    EXPECT_EQ(Colors(read), c.colors ? Colors(data) : std::vector<Vector32>{kept});
    BaseObject::Free(op);
  }
}

// A stored object that is no frame (a block of another type) keeps its place as an empty frame,
// so the frames after it stay at their times.
TEST_F(FluidStorageTest, StoredObjectThatIsNoFrameKeepsItsPlace)
{
  HyperFile hf;
  hf.WriteInt32(2);
  ASSERT_TRUE(group->WriteObject(&hf));
  ASSERT_TRUE(data->frameCache[1]->WriteObject(&hf));
  BaseObject* op = NewFluid(nullptr);
  ASSERT_NE(op, nullptr);
  HyperFile in(hf.GetBytes());
  EXPECT_TRUE(sorvanehost::ReadNodeRecord(op, &in, 0));
  const SorvaneFluid* read = Data(op);
  ASSERT_EQ(read->frameCache.GetCount(), 2);
  EXPECT_EQ(read->frameCache[0]->GetType(), Opolygon);
  EXPECT_TRUE(Points(read->frameCache[0]).empty());
  EXPECT_EQ(Points(read->frameCache[1]), Points(data->frameCache[1]));
  BaseObject::Free(op);
}

TEST_F(FluidStorageTest, ReadAppendsAfterWhatTheCacheHolds)
{
  const std::vector<UChar> bytes = Record(fluid);
  HyperFile hf(bytes);
  ASSERT_TRUE(sorvanehost::ReadNodeRecord(fluid, &hf, 4));
  EXPECT_EQ(data->frameCache.GetCount(), 6);
  EXPECT_EQ(Points(data->frameCache[3]), Points(data->frameCache[0]));
  EXPECT_EQ(data->particleIds.GetCount(), 3);
}

// Counts the record cannot hold are refused before anything is made for them.
TEST_F(FluidStorageTest, NegativeAndOversizedCountsAreRefused)
{
  enum class Field
  {
    FRAMES,
    IDS,
    COLORS,
    PARKED
  };
  const struct
  {
    Field field;
    Int32 count;
  } cases[] = {
    {Field::FRAMES, -1},
    {Field::FRAMES, 1000000000},
    {Field::FRAMES, 2},   // two frames announced, none follow
    {Field::IDS, -1},
    {Field::IDS, 0x7fffffff},
    {Field::IDS, 4},      // more than the rest can hold
    {Field::COLORS, -5},
    {Field::COLORS, 200000000},
    {Field::COLORS, 1},
    {Field::PARKED, -1},
    {Field::PARKED, 0x7fffffff},
    {Field::PARKED, 2},   // one id follows
  };
  const Int64 objects = sorvanehost::GetLiveCounts().objects;
  for (const auto& c : cases)
  {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.field) << " " << c.count);
    HyperFile hf;
    hf.WriteInt32(c.field == Field::FRAMES ? c.count : 1);
    if (c.field != Field::FRAMES)
    {
      data->frameCache[0]->WriteObject(&hf);
      data->particleGroupLink->Write(&hf);
      hf.WriteInt32(c.field == Field::IDS ? c.count : 1);
      hf.WriteInt32(42);
      if (c.field == Field::COLORS)
        hf.WriteInt32(c.count);
      if (c.field == Field::PARKED)
      {
        hf.WriteInt32(0);
        hf.WriteInt32(c.count);
        hf.WriteInt32(43);
      }
    }
    BaseObject* op = NewFluid(nullptr);
    ASSERT_NE(op, nullptr);
    SorvaneFluid* read = Data(op);
    ASSERT_NE(read->particleIds.Append(5), maxon::FAILED);
    const Int idCapacity = read->particleIds.GetCapacityCount();
    HyperFile in(hf.GetBytes());
    EXPECT_FALSE(sorvanehost::ReadNodeRecord(op, &in, 4));
    // What came before the bad count is in the node; the bad count made nothing.
    EXPECT_EQ(read->frameCache.GetCount(), c.field == Field::FRAMES ? 0 : 1);
    if (c.field == Field::IDS)
    {
      EXPECT_EQ(Ids(read), std::vector<Int32>{5});
      EXPECT_EQ(read->particleIds.GetCapacityCount(), idCapacity);
    }
    if (c.field == Field::COLORS)
    {
      EXPECT_EQ(Ids(read), std::vector<Int32>{42});
      EXPECT_EQ(read->particleColors.GetCapacityCount(), 0);
    }
    if (c.field == Field::PARKED)
    {
      EXPECT_EQ(Ids(read), std::vector<Int32>{42});
      EXPECT_TRUE(Parked(read).empty());
      EXPECT_EQ(read->ParkedParticleIds().GetCapacityCount(), 0);
    }
    BaseObject::Free(op);
    EXPECT_EQ(sorvanehost::GetLiveCounts().objects, objects);
  }
}

// A record cut short anywhere is refused cleanly, at every level that reads that far.
TEST_F(FluidStorageTest, TruncatedRecordFailsAtEveryOffset)
{
  const std::vector<UChar> full = Record(fluid);
  HyperFile level0;
  WriteLevel(level0, 0);
  const struct
  {
    Int32 level;
    std::vector<UChar> bytes;
  } records[] = {{4, full}, {0, level0.GetBytes()}};

  const sorvanehost::LiveCounts before = sorvanehost::GetLiveCounts();
  for (const auto& r : records)
  {
    for (size_t length = 0; length < r.bytes.size(); ++length)
    {
      Bool ok = true;
      BaseObject* op = ReadInto(std::vector<UChar>(r.bytes.begin(), r.bytes.begin() + static_cast<std::ptrdiff_t>(length)), r.level, &ok);
      ASSERT_NE(op, nullptr);
      EXPECT_FALSE(ok) << "level " << r.level << ", " << length << " of " << r.bytes.size() << " bytes";
      for (BaseObject* frame : Data(op)->frameCache)
        EXPECT_NE(frame, nullptr);
      BaseObject::Free(op);
    }
    Bool ok = false;
    BaseObject* op = ReadInto(r.bytes, r.level, &ok);
    EXPECT_TRUE(ok) << "level " << r.level << " whole";
    BaseObject::Free(op);
  }
  const sorvanehost::LiveCounts after = sorvanehost::GetLiveCounts();
  EXPECT_EQ(after.objects, before.objects);
  EXPECT_EQ(after.links, before.links);
}

// Any damaged byte: the read answers, with no empty entry, no leak and (under the address
// sanitizer) no read out of bounds.
TEST_F(FluidStorageTest, DamagedBytesAreReadSafely)
{
  const std::vector<UChar> full = Record(fluid);
  const sorvanehost::LiveCounts before = sorvanehost::GetLiveCounts();
  Int refused = 0;
  for (size_t at = 0; at < full.size(); ++at)
  {
    for (const UChar value : {UChar(0x00), UChar(0x7f), UChar(0x80), UChar(0xff)})
    {
      std::vector<UChar> bytes = full;
      if (bytes[at] == value)
        continue;
      bytes[at] = value;
      Bool ok = true;
      BaseObject* op = ReadInto(bytes, 4, &ok);
      ASSERT_NE(op, nullptr);
      refused += !ok;
      for (BaseObject* frame : Data(op)->frameCache)
        EXPECT_NE(frame, nullptr);
      BaseObject::Free(op);
    }
  }
  EXPECT_GT(refused, 0);
  const sorvanehost::LiveCounts after = sorvanehost::GetLiveCounts();
  EXPECT_EQ(after.objects, before.objects);
  EXPECT_EQ(after.links, before.links);
}

// A frame the cache cannot take, or cannot be made, ends the read without a leak.
TEST_F(FluidStorageTest, FrameThatCannotBeMadeOrKeptFailsTheRead)
{
  const std::vector<UChar> bytes = Record(fluid);
  const Int64 objects = sorvanehost::GetLiveCounts().objects;
  for (const Bool allocation : {true, false})
  {
    SCOPED_TRACE(allocation ? "allocation" : "growth");
    BaseObject* op = NewFluid(nullptr);
    ASSERT_NE(op, nullptr);
    sorvanehost::FaultRule f;
    f.skip = 1;
    if (allocation)
    {
      f.kind = FAULT::OBJECT_ALLOC;
      f.anyKey = false;
      f.key = Opolygon;
    }
    else
    {
      f.kind = FAULT::ARRAY_GROW;
      f.address = &Data(op)->frameCache;
    }
    sorvanehost::AddFault(f);
    HyperFile hf(bytes);
    EXPECT_FALSE(sorvanehost::ReadNodeRecord(op, &hf, 4));
    sorvanehost::ClearFaults();
    EXPECT_EQ(Data(op)->frameCache.GetCount(), 1);
    BaseObject::Free(op);
    EXPECT_EQ(sorvanehost::GetLiveCounts().objects, objects);
  }
}

// Every single write that fails makes Write answer false.
TEST_F(FluidStorageTest, FailedWriteAnswersFalse)
{
  Int64 failures = 0;
  for (Int64 n = 1;; ++n)
  {
    const Int64 hits = sorvanehost::GetFaultHits(FAULT::FILE_WRITE);
    sorvanehost::FailNth(FAULT::FILE_WRITE, n);
    HyperFile hf;
    const Bool ok = sorvanehost::WriteNodeRecord(fluid, &hf);
    const Bool failed = sorvanehost::GetFaultHits(FAULT::FILE_WRITE) != hits;
    sorvanehost::ClearFaults();
    if (!failed)
    {
      EXPECT_TRUE(ok);
      break;
    }
    EXPECT_FALSE(ok) << "write " << n;
    ++failures;
  }
  EXPECT_GT(failures, 10);
}

}
