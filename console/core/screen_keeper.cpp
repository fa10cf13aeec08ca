// A session's screen, folded on demand or as output comes (see screen_keeper.hpp).
#include "screen_keeper.hpp"

namespace pelicorn::console {

std::string_view screen_keeper::output(std::string_view data) {
    if (!live_) {
        tail_.append(data);
        return {};
    }
    model().write(data);
    answers_ = model_->take_answers();
    return answers_;
}

void screen_keeper::resize(std::uint16_t columns, std::uint16_t rows) {
    if (columns == columns_ && rows == rows_) {
        return;
    }
    if (model_ || tail_.size() > 0) {
        fold();
        model_->resize(columns, rows);
    }
    columns_ = columns;
    rows_ = rows;
}

std::string_view screen_keeper::screen() {
    fold();
    screen_ = model_->serialise();
    return screen_;
}

screen_model &screen_keeper::model() {
    if (!model_) {
        model_ = std::make_unique<screen_model>(columns_, rows_, scrollback_lines, colours_);
    }
    return *model_;
}

// Everything held goes into the model. The answers to queries in it come
// too late to send: the page answered those.
void screen_keeper::fold() {
    screen_model &folding = model();
    // Output dropped from the tail unfolded is lost to the model.
    complete_ = complete_ && tail_.start() == folded_;
    for (const std::string_view piece : tail_.from(tail_.start())) {
        folding.write(piece);
    }
    folded_ = tail_.end();
    tail_.acknowledge_to(folded_);
    folding.take_answers();
}

} // namespace pelicorn::console
