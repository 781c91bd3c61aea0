// placeholder until written: one plain row an event
#include "outputs.h"

namespace lifeline {

struct Picture::State {
    std::ostream &out;
};

Picture::Picture(std::ostream &out, PictureStyle) : state_(new State{out}) {}
Picture::~Picture() = default;

void Picture::add(const Event &e)
{
    state_->out << seconds(e.t) << ' ' << e.pid << ' ' << kind_name(e.kind) << '\n';
}

void Picture::finish(const Run &run)
{
    state_->out << run.events.size() << " events\n";
}

void write_picture(std::ostream &out, const Run &run, PictureStyle style)
{
    Picture p(out, style);
    for (const Event &e : timeline(run.events))
        p.add(e);
    p.finish(run);
}

std::string quoted(std::string_view bytes) { return '"' + std::string(bytes) + '"'; }

}  // namespace lifeline
