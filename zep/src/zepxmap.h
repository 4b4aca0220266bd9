/*
 * Maps keys to value records by separate chaining: each bucket heads a singly linked list of
 * nodes, and every node keeps its bucket index so that Next can walk all entries bucket by bucket.
 * Get is the only way entries are added. It builds the bucket array on first use, grows it when
 * allocated nodes outnumber buckets by the 0.87 ratio, and takes its nodes from a free list that
 * Refill fills in batches. Clear and the destructor free every node and the array.
 */
#pragma once
// Small chained hash map of the log's tables (level names, module levels).
// Nodes come from a private free list that grows in blocks; values are plain
// records copied by value. Not thread-safe: the owner guards it.
#include <cstring>
#include <new>

#include "zep/zeptypes.h"

template <class K>
struct CHashFunctor;

template <>
struct CHashFunctor<u32> {
    // Folds the four key bytes in one at a time, each step adding a byte-dependent product and h
    // shifted by 8 bits. Callers reduce the result modulo the bucket count, so which bucket a key
    // lands in depends on the platform's byte order.
    u32 operator()(u32 key) const {
        u8 b[4];
        std::memcpy(b, &key, 4);  // memory order, least significant first on this platform
        u32 h = 1;
        for (u32 i = 0; i < 4; ++i) h = h ^ (((h & 63) + 4 + 3 * i) * b[i] + h * 256);
        return h;
    }
};

template <class K>
struct CEqualFunctor {
    bool operator()(const K& a, const K& b) const { return a == b; }
};

template <class K, class V, class H = CHashFunctor<K>, class E = CEqualFunctor<K>>
class CXMap {
public:
    struct Node {
        Node* next;
        u32 bucket;
        K key;
        V value;
    };
    using POSITION = Node*;
    static constexpr u32 kDefaultBuckets = 78;

    CXMap() = default;
    virtual ~CXMap() { Clear(); }
    CXMap(const CXMap&) = delete;
    CXMap& operator=(const CXMap&) = delete;

    // Replaces only the bucket array, not the nodes. A failed allocation leaves no buckets and a
    // count of 0. Passing 0 picks the default of 78, which is how Get recovers after Clear has
    // zeroed the count.
    bool CreateBuckets(u32 n) {
        if (n == 0) n = kDefaultBuckets;
        delete[] m_buckets;
        m_buckets = new (std::nothrow) Node*[n]();
        m_bucketCount = m_buckets ? n : 0;
        return m_buckets != nullptr;
    }
    bool Find(const K& key, V& out) const {
        const Node* n = Lookup(key);
        if (!n) return false;
        out = n->value;
        return true;
    }
    bool Contains(const K& key) const { return Lookup(key) != nullptr; }
    u32 Count() const { return m_used; }
    u32 BucketCount() const { return m_bucketCount; }
    u32 AllocatedCount() const { return m_allocated; }
    bool HasBuckets() const { return m_buckets != nullptr; }
    u32 BucketOf(const K& key) const { return m_bucketCount ? H()(key) % m_bucketCount : 0; }

    // The entry of key, created (zeroed) when missing; null when no node can be had.
    V* Get(const K& key) {
        if (!m_buckets && !CreateBuckets(m_bucketCount)) return nullptr;
        // Growth follows allocated nodes, not used ones. Example: when a 65th key arrives, Refill
        // adds 64 nodes (allocated 128). The next call sees 128/78 ≈ 1.64 > 0.87 and rehashes to
        // 128 × 1.22 + 0.5 truncated, which is 156 buckets.
        if (static_cast<double>(m_allocated) / m_bucketCount > 0.87)
            Rehash(static_cast<u32>(m_allocated * 1.22 + 0.5));
        const u32 b = H()(key) % m_bucketCount;
        for (Node* n = m_buckets[b]; n; n = n->next)
            if (E()(n->key, key)) return &n->value;
        // A new key takes the head of the free list. Refill adds as many nodes as are in use, or
        // 64 when none are, so the pool roughly doubles each time. The value is already zero,
        // either from Node{} or from Release.
        if (!m_free && !Refill()) return nullptr;
        Node* n = m_free;
        m_free = n->next;
        --m_freeCount;
        ++m_used;
        n->bucket = b;
        n->key = key;
        n->next = m_buckets[b];
        m_buckets[b] = n;
        return &n->value;
    }
    V& operator[](const K& key) {
        V* v = Get(key);
        if (!v) throw std::bad_alloc();
        return *v;
    }

    // Iteration: start at BeforeStart(); Next returns null at the end.
    static POSITION BeforeStart() { return reinterpret_cast<POSITION>(~static_cast<std::uintptr_t>(0)); }
    // BeforeStart's all-ones pointer is a sentinel that means "start at bucket 0". After that,
    // Next follows the current chain and then scans on from the node's recorded bucket + 1, so the
    // bucket field must match the chain the node is actually in.
    POSITION Next(POSITION pos) const {
        if (!m_buckets || m_used == 0) return nullptr;
        u32 b = 0;
        if (pos != BeforeStart()) {
            if (pos->next) return pos->next;
            b = pos->bucket + 1;
        }
        for (; b < m_bucketCount; ++b)
            if (m_buckets[b]) return m_buckets[b];
        return nullptr;
    }

    // Also resets m_bucketCount to 0, so the next Get goes through CreateBuckets(0) and gets the
    // default size.
    void Clear() {
        if (m_buckets) {
            for (u32 b = 0; b < m_bucketCount; ++b) DeleteChain(m_buckets[b]);
            delete[] m_buckets;
            m_buckets = nullptr;
        }
        DeleteChain(m_free);
        m_free = nullptr;
        m_bucketCount = m_used = m_freeCount = m_allocated = 0;
    }

private:
    const Node* Lookup(const K& key) const {
        if (!m_buckets || m_bucketCount == 0) return nullptr;
        for (const Node* n = m_buckets[H()(key) % m_bucketCount]; n; n = n->next)
            if (E()(n->key, key)) return n;
        return nullptr;
    }
    static void DeleteChain(Node* n) {
        while (n) {
            Node* next = n->next;
            delete n;
            n = next;
        }
    }
    // Zeroes the whole node, key and value included, before it goes back on the free list, so K
    // and V must tolerate byte-wise zeroing.
    void Release(Node* n) {
        std::memset(static_cast<void*>(n), 0, sizeof *n);
        n->next = m_free;
        m_free = n;
        --m_used;
        ++m_freeCount;
    }
    // If any allocation fails, the whole free list is dropped, including nodes made earlier in
    // this call, and m_allocated is left unchanged.
    bool Refill() {
        const u32 count = m_used ? m_used : 64;
        for (u32 i = 0; i < count; ++i) {
            Node* n = new (std::nothrow) Node{};
            if (!n) {
                DeleteChain(m_free);
                m_free = nullptr;
                m_freeCount = 0;
                return false;
            }
            n->next = m_free;
            m_free = n;
            ++m_freeCount;
        }
        m_allocated += count;
        return true;
    }
    void Rehash(u32 n) {
        // Never shrinks. A size not above the current count, or a failed array allocation, leaves
        // the map as it was.
        if (n <= m_bucketCount) return;
        Node** nb = new (std::nothrow) Node*[n]();
        if (!nb) return;
        // Move every entry into a fresh node, releasing the old one; the free
        // list has enough nodes because allocated > used.
        for (u32 b = 0; b < m_bucketCount; ++b) {
            Node* cur = m_buckets[b];
            m_buckets[b] = nullptr;
            while (cur) {
                Node* next = cur->next;
                if (!m_free && !Refill()) {
                    // Keep the entry in its old node.
                    const u32 nbk = H()(cur->key) % n;
                    cur->bucket = nbk;
                    cur->next = nb[nbk];
                    nb[nbk] = cur;
                } else {
                    Node* fresh = m_free;
                    m_free = fresh->next;
                    --m_freeCount;
                    const u32 nbk = H()(cur->key) % n;
                    fresh->key = cur->key;
                    fresh->value = cur->value;
                    fresh->bucket = nbk;
                    fresh->next = nb[nbk];
                    nb[nbk] = fresh;
                    // Each move takes one free node and gives one back, so the free count stays
                    // level and m_used ends where it began.
                    ++m_used;  // Release counts it down again
                    Release(cur);
                }
                cur = next;
            }
        }
        delete[] m_buckets;
        m_buckets = nb;
        m_bucketCount = n;
    }

    Node** m_buckets = nullptr;  // null until first use
    u32 m_bucketCount = kDefaultBuckets;
    u32 m_used = 0;
    Node* m_free = nullptr;
    u32 m_freeCount = 0;
    u32 m_allocated = 0;
};
