/*
 * Alternates one read and one write through callbacks: start() issues a read, its completion hands
 * the data to the writer, and the write's completion calls start() again. m_done doubles as the
 * running flag. Finish() and stop() both empty the stored callbacks, so a late completion starts
 * no further read and reports nothing.
 */
#include "providers/flow-copier/FlowCopier.h"

namespace veyra::provider {

std::shared_ptr<FlowCopier> FlowCopier::Create(Reader reader, Writer writer, Done done) {
    std::shared_ptr<FlowCopier> pump(new FlowCopier());
    pump->m_reader = std::make_shared<Reader>(std::move(reader));
    pump->m_writer = std::move(writer);
    pump->m_done = std::move(done);
    return pump;
}

std::shared_ptr<FlowCopier> FlowCopier::Create(UdpReader reader, UdpWriter writer, Done done) {
    std::shared_ptr<FlowCopier> pump(new FlowCopier());
    pump->m_udpReader = std::move(reader);
    pump->m_udpWriter = std::move(writer);
    pump->m_done = std::move(done);
    return pump;
}

void FlowCopier::start() {
    auto self = shared_from_this();
    if (m_reader && m_writer) {
        // A reader may complete at once (bytes already waiting), and the pump may finish within
        // the call: the reader is held here meanwhile.
        const std::shared_ptr<Reader> reader = m_reader;
        // The read's result goes to the writer set now, even when the pump is stopped meanwhile.
        (*reader)([self, writer = m_writer](const boost::system::error_code& error, Bytes data, bool isComplete) {
            if (error) return self->Finish(error);
            // Empty data ends the pump without an error and without a write, whatever isComplete
            // says.
            if (data.empty()) return self->Finish({});
            writer(std::move(data), [self, isComplete](const boost::system::error_code& written) {
                if (written) return self->Finish(written);
                if (isComplete) return self->Finish({});
                self->start();
            });
        });
    } else if (m_udpReader && m_udpWriter) {
        m_udpReader(
            [self, writer = m_udpWriter](const boost::system::error_code& error, std::vector<DatagramEntry> list) {
                if (error) return self->Finish(error);
                if (list.empty()) return self->Finish({});
                // Taken before the list is moved away; the first entry's flag speaks for the whole
                // list.
                const bool isFinal = list.front().isFinal;
                writer(std::move(list), [self, isFinal](const boost::system::error_code& written) {
                    if (written) return self->Finish(written);
                    if (isFinal) return self->Finish({});
                    self->start();
                });
            });
    }
}

void FlowCopier::stop() {
    if (m_done) Clear();
}

// Dropping the callbacks releases what they captured, which breaks the cycle when they hold the
// pump's owner.
void FlowCopier::Clear() {
    m_reader = nullptr;
    m_writer = nullptr;
    m_udpReader = nullptr;
    m_udpWriter = nullptr;
    m_done = nullptr;
}

void FlowCopier::Finish(const boost::system::error_code& error) {
    if (!m_done) return;
    // Moved out first, so Clear() cannot destroy the callback before it runs; with m_done empty, a
    // stop() or second Finish() from inside it does nothing.
    Done done = std::move(m_done);
    Clear();
    done(error);
}

}  // namespace veyra::provider
