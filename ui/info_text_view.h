#pragma once
// The read-only log view in the lower part of the server window. It shows a document that the
// window owns and keeps the newest line in sight.

#include <QTextEdit>

class QTextDocument;

// Kept in the global namespace: its meta-object class name is "InfoTextView".
class InfoTextView : public QTextEdit {
    Q_OBJECT

public:
    InfoTextView(QTextDocument* document, QWidget* parent);

public Q_SLOTS:
    // Connected to the document's contentsChange; scrolls to the bottom on every change,
    // so each new line brings the view back down even if the user had scrolled up.
    void changed(int, int, int);
};
