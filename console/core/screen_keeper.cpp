// A session's screen, folded on demand (see screen_keeper.hpp).
#include "screen_keeper.hpp"

namespace pelicorn::console {

void screen_keeper::output(std::string_view data) { tail_.append(data); }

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

void screen_keeper::fold_beyond(std::size_t bytes) {
    if (tail_.size() > bytes) {
        fold();
    }
}

std::string_view screen_keeper::screen() {
    fold();
    screen_ = model_->serialise();
    return screen_;
}

// Everything held goes into the model, which is made on first need.
void screen_keeper::fold() {
    if (!model_) {
        model_ = std::make_unique<screen_model>(columns_, rows_, scrollback_lines);
    }
    // Output dropped from the tail unfolded is lost to the model.
    complete_ = complete_ && tail_.start() == folded_;
    for (const std::string_view piece : tail_.from(tail_.start())) {
        model_->write(piece);
    }
    folded_ = tail_.end();
    tail_.acknowledge_to(folded_);
}

} // namespace pelicorn::console
