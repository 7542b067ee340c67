#include "base/gzip_stream.h"

#include <algorithm>
#include <climits>
#include <new>
#include <zlib.h>

#ifdef ZV_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

namespace zv {

struct GzipStream::Engine {
    z_stream zs{};
    bool zlib_ready = false;
#ifdef ZV_HAVE_ISAL
    // About 40 KiB of tables and history: on the heap with the rest.
    inflate_state isal{};
    // The header is read here, not by isal_inflate: isal_inflate keeps
    // what it has read of a header split across calls in a variable of
    // its own stack, so a name or extra field that arrives in pieces
    // reads as garbage. isal_read_gzip_header resumes from this one.
    isal_gzip_header header{};
    bool header_read = false;
#endif
    ~Engine()
    {
        if (zlib_ready)
            (void)inflateEnd(&zs);
    }
};

std::vector<GzipEngine> GzipStream::engines()
{
#ifdef ZV_HAVE_ISAL
    return {GzipEngine::Isal, GzipEngine::Zlib};
#else
    return {GzipEngine::Zlib};
#endif
}

GzipStream::GzipStream(GzipEngine engine)
    : kind_(engine), engine_(new (std::nothrow) Engine)
{
#ifdef ZV_HAVE_ISAL
    if (engine_ && kind_ == GzipEngine::Isal)
        isal_inflate_init(&engine_->isal);
#else
    kind_ = GzipEngine::Zlib;
#endif
}

GzipStream::~GzipStream() = default;

void GzipStream::start()
{
    member_bytes_ = 0;
    failed_ = !engine_;
    if (failed_)
        return;
    if (kind_ == GzipEngine::Zlib) {
        Engine &e = *engine_;
        if (e.zlib_ready) {
            failed_ = inflateReset(&e.zs) != Z_OK;
        } else {
            // 16 + MAX_WBITS: the gzip wrapper, checked by zlib.
            e.zlib_ready = inflateInit2(&e.zs, 16 + MAX_WBITS) == Z_OK;
            failed_ = !e.zlib_ready;
        }
        return;
    }
#ifdef ZV_HAVE_ISAL
    isal_inflate_reset(&engine_->isal);
    isal_gzip_header_init(&engine_->header); // its fields are passed over
    engine_->header_read = false;
    // After the header, the CRC-32 and the length in the trailer checked.
    engine_->isal.crc_flag = ISAL_GZIP_NO_HDR_VER;
#endif
}

GzipStream::Step GzipStream::inflate(const unsigned char *&in, std::size_t &in_len,
                                     unsigned char *out, std::size_t &out_len)
{
    const std::size_t room = out_len;
    out_len = 0;
    if (failed_)
        return engine_ ? Step::Damaged : Step::NoMemory;
    // Both engines count in 32 bits; a larger piece is taken in parts by
    // the caller's next calls.
    const std::size_t give = std::min<std::size_t>(in_len, UINT_MAX);
    const std::size_t take = std::min<std::size_t>(room, UINT_MAX);
    Step step = Step::Going;
    std::size_t left = 0;
    if (kind_ == GzipEngine::Zlib) {
        z_stream &zs = engine_->zs;
        zs.next_in = const_cast<unsigned char *>(in);
        zs.avail_in = static_cast<uInt>(give);
        zs.next_out = out;
        zs.avail_out = static_cast<uInt>(take);
        const int rc = ::inflate(&zs, Z_NO_FLUSH);
        left = zs.avail_in;
        out_len = take - zs.avail_out;
        if (rc == Z_STREAM_END)
            step = Step::End;
        else if (rc == Z_MEM_ERROR)
            step = Step::NoMemory;
        else if (rc != Z_OK && rc != Z_BUF_ERROR)
            step = Step::Damaged;
    }
#ifdef ZV_HAVE_ISAL
    else {
        inflate_state &st = engine_->isal;
        st.next_in = const_cast<unsigned char *>(in);
        st.avail_in = static_cast<uint32_t>(give);
        st.next_out = out;
        st.avail_out = static_cast<uint32_t>(take);
        if (!engine_->header_read) {
            const int rc = isal_read_gzip_header(&st, &engine_->header);
            if (rc == ISAL_DECOMP_OK)
                engine_->header_read = true;
            else if (rc != ISAL_END_INPUT)
                step = Step::Damaged;
        }
        if (engine_->header_read) {
            const int rc = isal_inflate(&st);
            if (rc < 0 || rc == ISAL_NEED_DICT)
                step = Step::Damaged;
            else if (st.block_state == ISAL_BLOCK_FINISH)
                step = Step::End;
        }
        left = st.avail_in;
        out_len = take - st.avail_out;
        // After an error ISA-L's counts are not to be trusted (a damaged
        // stream has been seen to leave avail_in wrapped past zero): the
        // member is damaged, all of the input is spent and none of the
        // output counts.
        if (step == Step::Damaged || left > give || st.avail_out > take) {
            step = Step::Damaged;
            left = 0;
            out_len = 0;
        }
    }
#endif
    const std::size_t used = give - left;
    in += used;
    in_len -= used;
    member_bytes_ += used;
    failed_ = step == Step::Damaged || step == Step::NoMemory;
    return step;
}

} // namespace zv
