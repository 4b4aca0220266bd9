// The picture buffer: taking a store, the reference lists of ITU-T H.264
// 8.2.4 (short-term modifications only), the decoder's own reference
// marking, output one frame late and reclaiming.
#include "h264dpb.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "h264gpuctx.h"

namespace {

bool IsField(u32 structure) { return structure != H264_PIC_FRAME; }
// For example, log2_max_frame_num_minus4 = 0 gives 16, so frame_num counts 0..15.
u32 MaxFrameNum(const TH264Sps& sps) { return 1u << (sps.log2_max_frame_num_minus4 + 4); }

// Moves store s to just behind the stores in use (it leaves use).
void Release(TH264Dpb& d, u32 s) {
    // order keeps the stores in use at [0, nUsed) in the order they were taken. The released store
    // goes to position nUsed, so it is the next one H264DpbTakeStore hands out. For example, order
    // [2,5,7] with nUsed 3, releasing 5, becomes [2,7,5] with nUsed 2. A store not in use is left
    // alone.
    u32 at = 0;
    while (at < d.nUsed && d.order[at] != s) ++at;
    if (at == d.nUsed) return;
    for (u32 i = at; i + 1 < d.nUsed; ++i) d.order[i] = d.order[i + 1];
    d.order[--d.nUsed] = s;
    TH264Store& st = d.st[s];
    st.used = st.ref = st.lt = 0;
    st.bOutput = 0;
    st.dwFields = 0;
    if (d.waiting == s) d.waiting = kH264NoStore;
}

// The store in use with the smallest PicOrderCnt among those the filter takes.
template <class F>
u32 SmallestPoc(const TH264Dpb& d, F take) {
    u32 best = kH264NoStore;
    for (u32 i = 0; i < d.nUsed; ++i) {
        const u32 s = d.order[i];
        if (!take(d.st[s])) continue;
        // The comparison is strict, so on equal POC the store taken earliest wins. No match gives
        // kH264NoStore.
        if (best == kH264NoStore || d.st[s].PicOrderCnt < d.st[best].PicOrderCnt) best = s;
    }
    return best;
}

i32 FramePoc(const TH264Store& s) { return std::min(s.poc[0], s.poc[1]); }

// PicNum and LongTermPicNum of every store in use for the current picture
// (clause 8.2.4.1).
void ComputePicNums(TH264GPUContext& c) {
    TH264Dpb& d = c.dpb;
    const TH264Slice& sl = c.slice;
    const u32 maxFrameNum = MaxFrameNum(*c.pActiveSps);
    for (u32 i = 0; i < d.nUsed; ++i) {
        TH264Store& s = d.st[d.order[i]];
        // A frame_num above the current one belongs before a wrap. With MaxFrameNum 16 and a
        // current frame_num of 2, a store with frame_num 14 gets FrameNumWrap -2.
        s.FrameNumWrap = s.frame_num > sl.frame_num ? static_cast<i32>(s.frame_num) - static_cast<i32>(maxFrameNum)
                                                    : static_cast<i32>(s.frame_num);
        if (!IsField(sl.structure)) {
            s.PicNum[0] = s.PicNum[1] = s.FrameNumWrap;
            s.LongTermPicNum[0] = s.LongTermPicNum[1] = static_cast<i32>(s.LongTermFrameIdx);
        } else {
            // For a field, the field of the same parity as the current one gets 2*wrap+1 and the
            // other gets 2*wrap. A FrameNumWrap of -2 gives -3 and -4.
            const u32 same = sl.structure == H264_PIC_TOP ? 0 : 1;
            s.PicNum[same] = 2 * s.FrameNumWrap + 1;
            s.PicNum[1 - same] = 2 * s.FrameNumWrap;
            s.LongTermPicNum[same] = 2 * static_cast<i32>(s.LongTermFrameIdx) + 1;
            s.LongTermPicNum[1 - same] = 2 * static_cast<i32>(s.LongTermFrameIdx);
        }
    }
}

// The newest stores in use with a reference bit and no long-term bit.
void BuildShortRef(TH264GPUContext& c) {
    TH264Dpb& d = c.dpb;
    const u32 cap = std::min<u32>(c.pActiveSps->max_num_ref_frames, 24);
    d.nShortRef = 0;
    // Walks the in-use order from its end, so shortRef lists the newest stores first, and it stops
    // after min(max_num_ref_frames, 24) of them.
    for (u32 i = d.nUsed; i-- > 0 && d.nShortRef < cap;) {
        const TH264Store& s = d.st[d.order[i]];
        if (s.ref && !s.lt) d.shortRef[d.nShortRef++] = d.order[i];
    }
}

TH264RefEntry FrameEntry(const TH264Store& s, bool bLong) {
    // A frame entry carries the PicNum of field 0, which ComputePicNums makes equal to field 1's
    // for frame decoding.
    return TH264RefEntry{s.dwIndex, bLong ? H264_REF_LT_FRAME : H264_REF_ST_FRAME, {s.poc[0], s.poc[1]}, 0,
                         bLong ? s.LongTermPicNum[0] : s.PicNum[0]};
}
TH264RefEntry FieldEntry(const TH264Store& s, u32 parity, bool bLong) {
    const u32 kind = bLong ? (parity ? H264_REF_LT_BOTTOM : H264_REF_LT_TOP) : (parity ? H264_REF_ST_BOTTOM : H264_REF_ST_TOP);
    return TH264RefEntry{s.dwIndex, kind, {s.poc[0], s.poc[1]}, 0,
                         bLong ? s.LongTermPicNum[parity] : s.PicNum[parity]};
}

using TStoreList = std::vector<u32>;

// Clause 8.2.4.2.5: fields of the frames in order, alternating parity from
// the current field's, each field taken only when marked (bits).
void AlternateFields(const TH264Dpb& d, const TStoreList& frames, u32 curParity, bool bLong,
                     std::vector<TH264RefEntry>* pOut) {
    size_t idx[2] = {0, 0};
    // There is one cursor per parity, and each skips frames whose marks lack that parity. With A
    // marked on both fields, B marked top only and a current top field, the result is A top, A
    // bottom, B top.
    auto next = [&](u32 parity) -> bool {
        while (idx[parity] < frames.size()) {
            const TH264Store& s = d.st[frames[idx[parity]++]];
            const u32 bits = bLong ? s.lt : s.ref;
            if (bits & (1u << parity)) {
                pOut->push_back(FieldEntry(s, parity, bLong));
                return true;
            }
        }
        return false;
    };
    u32 parity = curParity;
    for (;;) {
        if (!next(parity)) {
            // This parity is used up: the rest of the other in order.
            while (next(1 - parity)) {
            }
            return;
        }
        parity = 1 - parity;
    }
}

// The POC a field-decoding list sorts a frame by: its reference fields only.
i32 RefFieldsPoc(const TH264Store& s, u32 bits) {
    // bits 3 means both fields; bit 0 alone selects the top POC, and anything else selects the
    // bottom.
    if (bits == 3) return FramePoc(s);
    return bits & 1 ? s.poc[0] : s.poc[1];
}

void InitialLists(TH264GPUContext& c, std::vector<TH264RefEntry> lists[2]) {
    TH264Dpb& d = c.dpb;
    const TH264Slice& sl = c.slice;
    const bool field = IsField(sl.structure);
    const u32 curParity = sl.structure == H264_PIC_BOTTOM ? 1 : 0;
    TStoreList shortTerm(d.shortRef, d.shortRef + d.nShortRef);
    TStoreList longTerm;
    for (u32 i = 0; i < d.nUsed; ++i)
        if (d.st[d.order[i]].lt) longTerm.push_back(d.order[i]);
    // Long-term stores always follow the short-term ones, in ascending LongTermFrameIdx.
    std::sort(longTerm.begin(), longTerm.end(), [&](u32 a, u32 b) {
        return d.st[a].LongTermFrameIdx < d.st[b].LongTermFrameIdx;
    });
    if (!field) {
        // Frames: both fields marked.
        auto frames = [&](const TStoreList& in, bool bLong) {
            TStoreList out;
            for (u32 s : in)
                if ((bLong ? d.st[s].lt : d.st[s].ref) == 3) out.push_back(s);
            return out;
        };
        TStoreList st = frames(shortTerm, false), lt = frames(longTerm, true);
        if (sl.slice_type == H264_SLICE_B) {
            const i32 cur = c.poc.PicOrderCnt;
            TStoreList before, after;
            // Stores with POC below the current one sort descending and the rest ascending. List 0
            // is before then after, list 1 is after then before, and long-term stores end both
            // lists.
            for (u32 s : st) (FramePoc(d.st[s]) < cur ? before : after).push_back(s);
            std::sort(before.begin(), before.end(), [&](u32 a, u32 b) { return FramePoc(d.st[a]) > FramePoc(d.st[b]); });
            std::sort(after.begin(), after.end(), [&](u32 a, u32 b) { return FramePoc(d.st[a]) < FramePoc(d.st[b]); });
            for (u32 l = 0; l < 2; ++l) {
                for (u32 s : l ? after : before) lists[l].push_back(FrameEntry(d.st[s], false));
                for (u32 s : l ? before : after) lists[l].push_back(FrameEntry(d.st[s], false));
                for (u32 s : lt) lists[l].push_back(FrameEntry(d.st[s], true));
            }
        } else {
            // P frames order short-term references by descending PicNum, which puts the newest
            // first.
            std::sort(st.begin(), st.end(), [&](u32 a, u32 b) { return d.st[a].PicNum[0] > d.st[b].PicNum[0]; });
            for (u32 s : st) lists[0].push_back(FrameEntry(d.st[s], false));
            for (u32 s : lt) lists[0].push_back(FrameEntry(d.st[s], true));
        }
    } else if (sl.slice_type == H264_SLICE_B) {
        const i32 cur = c.poc.PicOrderCnt;
        TStoreList before, after;
        // Field decoding puts a POC equal to the current one in the before group, unlike frame
        // decoding, and sorts by the POC of the marked fields only.
        for (u32 s : shortTerm) (RefFieldsPoc(d.st[s], d.st[s].ref) <= cur ? before : after).push_back(s);
        auto poc = [&](u32 s) { return RefFieldsPoc(d.st[s], d.st[s].ref); };
        std::stable_sort(before.begin(), before.end(), [&](u32 a, u32 b) { return poc(a) > poc(b); });
        std::stable_sort(after.begin(), after.end(), [&](u32 a, u32 b) { return poc(a) < poc(b); });
        for (u32 l = 0; l < 2; ++l) {
            TStoreList frames = l ? after : before;
            const TStoreList& rest = l ? before : after;
            frames.insert(frames.end(), rest.begin(), rest.end());
            AlternateFields(d, frames, curParity, false, &lists[l]);
            AlternateFields(d, longTerm, curParity, true, &lists[l]);
        }
    } else {
        TStoreList frames = shortTerm;
        // P fields order frames by descending FrameNumWrap, and AlternateFields then splits them
        // into fields.
        std::stable_sort(frames.begin(), frames.end(),
                         [&](u32 a, u32 b) { return d.st[a].FrameNumWrap > d.st[b].FrameNumWrap; });
        AlternateFields(d, frames, curParity, false, &lists[0]);
        AlternateFields(d, longTerm, curParity, true, &lists[0]);
    }
    // When list 1 matches list 0 entry by entry, its first two entries swap. With references at
    // POC 8 and 4, both before the current POC 10, list 0 is [8,4] and list 1 becomes [4,8].
    if (sl.slice_type == H264_SLICE_B && lists[1].size() > 1 && lists[1].size() == lists[0].size()) {
        bool same = true;
        for (size_t i = 0; same && i < lists[0].size(); ++i)
            same = lists[0][i].store == lists[1][i].store && lists[0][i].kind == lists[1][i].kind;
        if (same) std::swap(lists[1][0], lists[1][1]);
    }
}

bool IsShortTerm(const TH264RefEntry& e) {
    return e.store != kH264NoStore && (e.kind == H264_REF_ST_TOP || e.kind == H264_REF_ST_BOTTOM || e.kind == H264_REF_ST_FRAME);
}

// Clause 8.2.4.3.1 for one list, in place over num_active + 1 entries.
void ModifyList(TH264GPUContext& c, u32 l, TH264RefEntry* list, u32 nActive) {
    TH264Dpb& d = c.dpb;
    const TH264Slice& sl = c.slice;
    const bool field = IsField(sl.structure);
    const i32 maxPicNum = static_cast<i32>(MaxFrameNum(*c.pActiveSps)) * (field ? 2 : 1);
    const i32 currPicNum = field ? 2 * static_cast<i32>(sl.frame_num) + 1 : static_cast<i32>(sl.frame_num);
    i32 pred = currPicNum;
    u32 refIdx = 0;
    for (u32 m = 0; m < sl.num_mod[l] && refIdx < nActive; ++m) {
        const TH264Mod& mod = sl.mod[l][m];
        // Long-term modification commands are skipped with a message; they do not end the loop.
        if (mod.idc == 2) {
            std::printf("Not surpot LongTerm RefFrame Reorder!\n");
            continue;
        }
        // With frame decoding, maxPicNum 16 and currPicNum 3, idc 0 with value 4 subtracts 5 to
        // give -2. That wraps to 14, and because 14 exceeds 3 the picNum looked up is -2.
        const i32 abs = static_cast<i32>(mod.value) + 1;
        i32 noWrap = 0;
        if (mod.idc == 0) {
            noWrap = pred - abs;
            if (noWrap < 0) noWrap += maxPicNum;
        } else {
            noWrap = pred + abs;
            if (noWrap >= maxPicNum) noWrap -= maxPicNum;
        }
        pred = noWrap;
        const i32 picNum = noWrap > currPicNum ? noWrap - maxPicNum : noWrap;
        TH264RefEntry found{kH264NoStore, 0, {0, 0}, 0, 0};
        // Only the short-term stores from BuildShortRef are searched, and for fields only a marked
        // parity can match.
        for (u32 i = 0; i < d.nShortRef && found.store == kH264NoStore; ++i) {
            const TH264Store& s = d.st[d.shortRef[i]];
            if (!field) {
                if (s.ref == 3 && s.PicNum[0] == picNum) found = FrameEntry(s, false);
            } else {
                for (u32 p = 0; p < 2; ++p)
                    if ((s.ref & (1u << p)) && s.PicNum[p] == picNum) found = FieldEntry(s, p, false);
            }
        }
        // A picture that is not found ends all modification of this list, leaving any moves
        // already made in place.
        if (found.store == kH264NoStore) {
            std::printf("No Refpicture was found in Global DPB RefList, reoder pos = %d, curpicnum = %d, refpicnum = %d\n",
                        static_cast<int>(refIdx), static_cast<int>(currPicNum), static_cast<int>(picNum));
            return;
        }
        for (u32 i = nActive; i > refIdx; --i) list[i] = list[i - 1];
        list[refIdx++] = found;
        u32 n = refIdx;
        // Removes any later short-term entry with the same picNum, so the moved picture appears
        // only once, at refIdx.
        for (u32 i = refIdx; i <= nActive; ++i)
            if (!(IsShortTerm(list[i]) && list[i].picnum == picNum)) list[n++] = list[i];
    }
}

}  // namespace

void H264DpbReset(TH264Dpb& d, u32 dwWidth, u32 dwHeight) {
    // Store i keeps dwIndex i, all stores start free in index order, and the output size starts as
    // given.
    std::memset(&d, 0, sizeof d);
    for (u32 i = 0; i < kH264Stores; ++i) {
        d.st[i].dwIndex = i;
        d.order[i] = i;
    }
    d.waiting = d.cur = kH264NoStore;
    d.outWidth = dwWidth;
    d.outHeight = dwHeight;
}

int H264DpbTakeStore(TH264GPUContext& c) {
    TH264Dpb& d = c.dpb;
    const TH264Slice& sl = c.slice;
    const TH264Sps& sps = *c.pActiveSps;
    const u32 parity = sl.structure == H264_PIC_BOTTOM ? 1 : 0;
    // 1.
    if (sl.idr) {
        // With no_output_of_prior_pics_flag set, every store is freed and nothing earlier is
        // output.
        if (sl.no_output_of_prior_pics_flag) {
            while (d.nUsed) Release(d, d.order[0]);
            d.waiting = kH264NoStore;
        } else {
            // All reference marks go, and every prior picture counts as output except the
            // complete, not-yet-output one with the highest POC. That picture takes
            // kH264PocOutFirst as its POC and is the only one left for output.
            for (TH264Store& s : d.st) s.ref = s.lt = 0;
            u32 keep = kH264NoStore;
            for (u32 i = 0; i < d.nUsed; ++i) {
                const TH264Store& s = d.st[d.order[i]];
                if (s.used != 3 || s.bOutput) continue;
                if (keep == kH264NoStore || s.PicOrderCnt > d.st[keep].PicOrderCnt) keep = d.order[i];
            }
            for (u32 i = 0; i < d.nUsed; ++i) d.st[d.order[i]].bOutput = 1;
            if (keep != kH264NoStore) {
                d.st[keep].PicOrderCnt = kH264PocOutFirst;
                d.st[keep].bOutput = 0;
            }
        }
    }
    // 2.
    if (d.waiting != kH264NoStore && IsField(sl.structure)) {
        TH264Store& w = d.st[d.waiting];
        // The second field joins the waiting store only if it has the other parity and the same
        // frame_num. Otherwise the waiting field stays in use with one field, and a new store is
        // taken below.
        if (w.structure != sl.structure && IsField(w.structure) && w.frame_num == sl.frame_num) {
            w.structure |= sl.structure;
            w.dwFields |= sl.structure;
            w.frame_num = sl.frame_num;
            w.poc[parity] = parity ? c.poc.BottomFieldOrderCnt : c.poc.TopFieldOrderCnt;
            // The pair's POC becomes the smaller of its two field POCs.
            w.PicOrderCnt = FramePoc(w);
            d.cur = d.waiting;
            d.waiting = kH264NoStore;
            return 0;
        }
    }
    // 4. a full buffer gives up a store first
    if (d.nUsed == kH264Stores) {
        // A full buffer gives up its smallest-POC non-reference store, whether or not it was
        // output, and gives up a reference store only when there is none.
        u32 v = SmallestPoc(d, [](const TH264Store& s) { return !s.ref && !s.lt; });
        if (v == kH264NoStore) v = SmallestPoc(d, [](const TH264Store& s) { return s.ref || s.lt; });
        if (v == kH264NoStore) return static_cast<int>(H264P_NO_STORE);
        Release(d, v);
    }
    // 3.
    const u32 s = d.order[d.nUsed++];
    TH264Store& st = d.st[s];
    st = TH264Store{};
    st.dwIndex = s;
    st.width = sps.out_width;
    st.height = sps.out_height;
    st.crop[0] = sps.crop_left;
    st.crop[1] = sps.crop_right;
    st.crop[2] = sps.crop_top;
    st.crop[3] = sps.crop_bottom;
    st.structure = sl.structure;
    st.dwFields = sl.structure;
    st.frame_num = sl.frame_num;
    if (sl.structure == H264_PIC_FRAME) {
        st.poc[0] = c.poc.TopFieldOrderCnt;
        st.poc[1] = c.poc.BottomFieldOrderCnt;
    } else {
        // A single field puts its own POC in both slots, so FramePoc gives that field's POC until
        // the pair is complete.
        st.poc[0] = st.poc[1] = parity ? c.poc.BottomFieldOrderCnt : c.poc.TopFieldOrderCnt;
    }
    st.PicOrderCnt = c.poc.PicOrderCnt;
    // A field waits for its pair; a frame clears any waiting store from the waiting role.
    d.waiting = IsField(sl.structure) ? s : kH264NoStore;
    d.cur = s;
    return 0;
}

void H264DpbBuildLists(TH264GPUContext& c) {
    TH264Dpb& d = c.dpb;
    const TH264Slice& sl = c.slice;
    d.nList[0] = d.nList[1] = 0;
    ComputePicNums(c);
    BuildShortRef(c);
    if (sl.slice_type == H264_SLICE_I || sl.slice_type == H264_SLICE_SI) return;
    std::vector<TH264RefEntry> init[2];
    InitialLists(c, init);
    const u32 lists = sl.slice_type == H264_SLICE_B ? 2 : 1;
    for (u32 l = 0; l < lists; ++l) {
        const u32 nActive = std::min<u32>(sl.num_ref_idx_active[l], kH264ListMax - 1);
        TH264RefEntry* list = d.list[l];
        // Positions past the initial list are filled with kH264NoStore, so ModifyList always sees
        // nActive+1 defined entries.
        for (u32 i = 0; i <= nActive; ++i)
            list[i] = i < init[l].size() ? init[l][i] : TH264RefEntry{kH264NoStore, 0, {0, 0}, 0, 0};
        if (sl.num_mod[l]) {
            if (l == 1) std::printf("In Reoder function :: sliceNum = %d, slice type = B_SLICE\n", static_cast<int>(c.dwSliceCount));
            ModifyList(c, l, list, nActive);
        }
        // An empty entry at nActive-1 only prints a message; nList still reports nActive.
        if (nActive && list[nActive - 1].store == kH264NoStore)
            std::printf(l ? "Number of entries in list 1 smaller than num_ref_idx_l1_active_minus1\n"
                          : "Number of entries in list 0 smaller than num_ref_idx_l0_active_minus1\n");
        d.nList[l] = nActive;
    }
}

int H264DpbFinishPicture(TH264GPUContext& c, u32* pdwOut) {
    TH264Dpb& d = c.dpb;
    const TH264Slice& sl = c.slice;
    const TH264Sps& sps = *c.pActiveSps;
    // With no current store, nothing is marked or output.
    if (d.cur == kH264NoStore) return H264GPU_NO_OUT;
    TH264Store& cur = d.st[d.cur];
    // 1. reference marking
    if (sl.nal_ref_idc && sl.adaptive_ref_pic_marking_mode_flag) {
        ComputePicNums(c);
        const bool field = IsField(sl.structure);
        const i32 currPicNum = field ? 2 * static_cast<i32>(sl.frame_num) + 1 : static_cast<i32>(sl.frame_num);
        for (u32 m = 0; m < sl.num_mmco; ++m) {
            if (sl.mmco[m].op != 1) continue;
            const i32 x = currPicNum - static_cast<i32>(sl.mmco[m].difference_of_pic_nums_minus1 + 1);
            for (u32 i = 0; i < d.nUsed; ++i) {
                TH264Store& s = d.st[d.order[i]];
                if (s.lt) continue;
                if (!field) {
                    if (s.ref == 3 && s.PicNum[0] == x) s.ref = 0;
                } else {
                    for (u32 p = 0; p < 2; ++p)
                        if ((s.ref & (1u << p)) && s.PicNum[p] == x) s.ref &= ~(1u << p);
                }
            }
        }
    } else {
        // Without adaptive marking, including for non-reference pictures, the store
        // max_num_ref_frames+1 indices below the current one by store number loses its short-term
        // mark. With cur 5 and max_num_ref_frames 2, that is store 2 when kH264Stores exceeds 5.
        // Adding 2*kH264Stores keeps the subtraction from going below zero for max_num_ref_frames
        // below 2*kH264Stores.
        d.st[(d.cur + kH264Stores * 2 - sps.max_num_ref_frames - 1) % kH264Stores].ref = 0;
    }
    // 2. the current store
    cur.used |= sl.structure;
    if (sl.nal_ref_idc) cur.ref |= sl.structure;
    d.cur = kH264NoStore;
    // 3. output
    int result = H264GPU_NO_OUT;
    // Output waits until at least two stores are in use and no field is waiting, which holds
    // pictures one frame back.
    if (d.nUsed >= 2 && d.waiting == kH264NoStore) {
        const u32 o = SmallestPoc(d, [](const TH264Store& s) { return s.used == 3 && !s.bOutput; });
        if (o != kH264NoStore) {
            TH264Store& s = d.st[o];
            s.bOutput = 1;
            *pdwOut = o;
            // A picture whose size differs from the current output size is still marked output and
            // written to pdwOut. The new size is adopted, but H264GPU_NO_OUT is returned for it.
            if (s.width == d.outWidth && s.height == d.outHeight) {
                result = H264GPU_OUT;
            } else {
                d.outWidth = s.width;
                d.outHeight = s.height;
            }
        }
    }
    // 4. reclaim
    if (d.nUsed == kH264Stores && d.waiting == kH264NoStore) {
        u32 f = kH264NoStore;
        // A full buffer reclaims the earliest-taken store that has been output and has no
        // reference mark.
        for (u32 i = 0; i < d.nUsed && f == kH264NoStore; ++i) {
            const TH264Store& s = d.st[d.order[i]];
            if (s.bOutput && !s.ref && !s.lt) f = d.order[i];
        }
        if (f == kH264NoStore) {
            u32 refs = 0;
            for (u32 i = 0; i < d.nUsed; ++i) refs += d.st[d.order[i]].ref ? 1 : 0;
            // Failing that, and only when more stores are marked reference than
            // max_num_ref_frames, the smallest-POC complete store is freed whatever its marks.
            if (refs > sps.max_num_ref_frames) f = SmallestPoc(d, [](const TH264Store& s) { return s.used == 3; });
        }
        if (f != kH264NoStore) Release(d, f);
    }
    return result;
}

int H264DpbDrain(TH264GPUContext& c, u32* pdwOut) {
    TH264Dpb& d = c.dpb;
    // Each call outputs one remaining complete picture in POC order and adopts its size without
    // any check. Callers repeat until H264GPU_NO_OUT.
    const u32 o = SmallestPoc(d, [](const TH264Store& s) { return s.used == 3 && !s.bOutput; });
    if (o == kH264NoStore) return H264GPU_NO_OUT;
    d.st[o].bOutput = 1;
    d.outWidth = d.st[o].width;
    d.outHeight = d.st[o].height;
    *pdwOut = o;
    return H264GPU_OUT;
}
