// The events of one track, in blocks of at most BlockSize events. Growing never
// copies more than one block, and a consumer that walks the list from the front
// can release each block as it finishes with it, so the merge never holds every
// event twice. A std::deque would do the same, but allocates even when empty
// and on every move, which costs dearly in a file of 65535 small tracks.
#pragma once

#include "midievent.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

// Memory for the model (event blocks, the lists of blocks and of tracks) and
// the writer's buffer, taken in huge pages where the system offers them: the
// tens of megabytes of events of a large file, or the 65535 tracks of another,
// then cost a few dozen page faults instead of many thousands. Full event
// blocks (FullBlockBytes) are cut from huge pages and reused once given back;
// small pieces up to 512 bytes are cut from full blocks, each of which goes
// back whole once all its pieces have. A request of 1 MiB or more gets a
// mapping of its own, anything else comes from the heap. Throws
// std::bad_alloc. Not for use from more than one thread, like the rest of the
// program.
inline constexpr size_t FullBlockBytes = size_t{256} << 10;
void* allocatePooled(size_t bytes);
void freePooled(void* memory, size_t bytes) noexcept;

template <class T>
struct PooledAllocator {
    using value_type = T;
    PooledAllocator() = default;
    template <class U>
    PooledAllocator(const PooledAllocator<U>&) noexcept
    {
    }
    T* allocate(size_t count) { return static_cast<T*>(allocatePooled(count * sizeof(T))); }
    void deallocate(T* memory, size_t count) noexcept { freePooled(memory, count * sizeof(T)); }
    friend bool operator==(const PooledAllocator&, const PooledAllocator&) { return true; }
};

// Up to MaxEvents events in pooled memory: a vector cut down to what the
// lists need. It takes 16 bytes instead of a vector's 24 (a file may have
// 65535 lists of one block), and lets an appender fill the room past its end
// first and count the events in afterwards, where a vector would have to
// construct them all before they are written.
class EventBlock {
public:
    static constexpr size_t MaxEvents = FullBlockBytes / sizeof(MidiEvent);

    EventBlock() = default;
    EventBlock(const EventBlock& other);
    EventBlock(EventBlock&& other) noexcept { swap(other); }
    EventBlock& operator=(EventBlock other) noexcept
    {
        swap(other);
        return *this;
    }
    ~EventBlock();
    void swap(EventBlock& other) noexcept
    {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

    MidiEvent* data() { return data_; }
    const MidiEvent* data() const { return data_; }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    MidiEvent* begin() { return data_; }
    MidiEvent* end() { return data_ + size_; }
    const MidiEvent* begin() const { return data_; }
    const MidiEvent* end() const { return data_ + size_; }
    MidiEvent& operator[](size_t i) { return data_[i]; }
    const MidiEvent& operator[](size_t i) const { return data_[i]; }
    MidiEvent& back() { return data_[size_ - 1]; }
    const MidiEvent& back() const { return data_[size_ - 1]; }

    // Room for at least this many events; more than MaxEvents throws
    // std::length_error, which the lists never ask for.
    void reserve(size_t events);
    // Room for more events: twice the capacity (16 at first), at most
    // MaxEvents, so that a block filled one event at a time is copied only a
    // logarithmic number of times.
    void grow();
    void push_back(const MidiEvent& event)
    {
        if (size_ == capacity_)
            grow();
        std::construct_at(data_ + size_++, event);
    }
    // Counts in the events [size(), events) of the room past the end, at most
    // capacity(). Whoever writes them there (an appender, a scatter) constructs
    // each, and nothing reads one before it is written.
    void countIn(size_t events) { size_ = static_cast<std::uint32_t>(events); }

private:
    MidiEvent* data_ = nullptr;
    std::uint32_t size_ = 0;
    std::uint32_t capacity_ = 0;
};

struct EventList {
    static constexpr size_t BlockSize = EventBlock::MaxEvents;

    // Every block but the last holds exactly BlockSize events, so the list
    // keeps no count of its own: a file may have 65535 of them.
    std::vector<EventBlock, PooledAllocator<EventBlock>> Blocks;

    EventList() = default;
    EventList(std::initializer_list<MidiEvent> events)
    {
        for (const MidiEvent& event : events)
            push_back(event);
    }

    // Room for about this many events in the first block (at most BlockSize),
    // so that a short track gets its block in one allocation. Only a hint: the
    // first block still grows as needed. Does nothing once there are blocks.
    void reserve(size_t events)
    {
        if (Blocks.empty())
            Blocks.emplace_back().reserve(events < BlockSize ? events : BlockSize);
    }

    void push_back(const MidiEvent& event)
    {
        lastBlockWithRoom().push_back(event);
    }

    // The last block, or a new one when it is full.
    EventBlock& lastBlockWithRoom()
    {
        if (Blocks.empty() || Blocks.back().size() == BlockSize) {
            Blocks.emplace_back();
            // The first block grows with the track; later ones are known to fill.
            if (Blocks.size() > 1)
                Blocks.back().reserve(BlockSize);
        }
        return Blocks.back();
    }

    size_t size() const
    {
        return Blocks.empty() ? 0 : (Blocks.size() - 1) * BlockSize + Blocks.back().size();
    }
    bool empty() const { return size() == 0; }
    MidiEvent& operator[](size_t i) { return Blocks[i / BlockSize][i % BlockSize]; }
    const MidiEvent& operator[](size_t i) const { return Blocks[i / BlockSize][i % BlockSize]; }
    MidiEvent& back() { return Blocks.back().back(); }
    const MidiEvent& back() const { return Blocks.back().back(); }

    template <class Event, class List>
    class Cursor {
    public:
        Cursor(List* list, size_t block, size_t offset) : list_(list), block_(block), offset_(offset) {}
        Event& operator*() const { return list_->Blocks[block_][offset_]; }
        Event* operator->() const { return &**this; }
        Cursor& operator++()
        {
            if (++offset_ == list_->Blocks[block_].size()) {
                ++block_;
                offset_ = 0;
            }
            return *this;
        }
        bool operator==(const Cursor& other) const
        {
            return block_ == other.block_ && offset_ == other.offset_;
        }

    private:
        List* list_;
        size_t block_;
        size_t offset_;
    };
    using iterator = Cursor<MidiEvent, EventList>;
    using const_iterator = Cursor<const MidiEvent, const EventList>;

    // An empty list may still hold an empty, reserved block.
    iterator begin() { return empty() ? end() : iterator{this, 0, 0}; }
    iterator end() { return {this, Blocks.size(), 0}; }
    const_iterator begin() const { return empty() ? end() : const_iterator{this, 0, 0}; }
    const_iterator end() const { return {this, Blocks.size(), 0}; }
};

// Fills an EventList through a plain pointer: the reader's and the merge's
// loops put millions of events, and push_back's checks on each would be a good
// part of their time. While the appender is open, the events it puts lie in
// the room past the end of the list's last block, so nothing else may touch
// the list until close() counts them in (the destructor closes too).
class EventAppender {
public:
    explicit EventAppender(EventList& list) : list_(list) {}
    EventAppender(const EventAppender&) = delete;
    EventAppender& operator=(const EventAppender&) = delete;
    ~EventAppender() { close(); }

    void put(const MidiEvent& event)
    {
        if (next_ == end_)
            openRoom();
        std::construct_at(next_++, event);
    }
    void close();

private:
    void openRoom();

    EventList& list_;
    MidiEvent* next_ = nullptr; // where the next event goes
    MidiEvent* end_ = nullptr;  // the end of the last block's room
};
