import QtQuick

// The app's own line icons, drawn on a 24-unit grid and scaled to the item's size.
Canvas {
    id: icon

    property string name
    property color color: "black"

    implicitWidth: 24
    implicitHeight: 24
    onNameChanged: requestPaint()
    onColorChanged: requestPaint()
    onWidthChanged: requestPaint()
    onHeightChanged: requestPaint()
    onPaint: {
        const c = getContext("2d");
        c.reset();
        c.scale(width / 24, height / 24);
        c.strokeStyle = icon.color;
        c.fillStyle = icon.color;
        c.lineWidth = 2;
        c.lineCap = "round";
        c.lineJoin = "round";
        c.beginPath();
        switch (name) {
        case "shield":
            c.moveTo(12, 3);
            c.lineTo(19, 6);
            c.lineTo(19, 11);
            c.quadraticCurveTo(19, 18, 12, 21);
            c.quadraticCurveTo(5, 18, 5, 11);
            c.lineTo(5, 6);
            c.closePath();
            c.moveTo(9, 12);
            c.lineTo(11, 14);
            c.lineTo(15, 10);
            c.stroke();
            break;
        case "folder":
        case "folder-off":
            c.moveTo(3, 6);
            c.lineTo(9, 6);
            c.lineTo(11, 8);
            c.lineTo(21, 8);
            c.lineTo(21, 19);
            c.lineTo(3, 19);
            c.closePath();
            if (name === "folder-off") {
                c.moveTo(3, 3);
                c.lineTo(21, 21);
            }
            c.stroke();
            break;
        case "plus":
        case "minus":
            c.moveTo(5, 12);
            c.lineTo(19, 12);
            if (name === "plus") {
                c.moveTo(12, 5);
                c.lineTo(12, 19);
            }
            c.stroke();
            break;
        case "forward":
            c.moveTo(4, 12);
            c.lineTo(20, 12);
            c.moveTo(14, 6);
            c.lineTo(20, 12);
            c.lineTo(14, 18);
            c.stroke();
            break;
        case "bin":
            c.moveTo(4, 7);
            c.lineTo(20, 7);
            c.moveTo(9, 7);
            c.lineTo(9, 4);
            c.lineTo(15, 4);
            c.lineTo(15, 7);
            c.moveTo(6, 7);
            c.lineTo(7, 20);
            c.lineTo(17, 20);
            c.lineTo(18, 7);
            c.moveTo(10, 11);
            c.lineTo(10, 16);
            c.moveTo(14, 11);
            c.lineTo(14, 16);
            c.stroke();
            break;
        case "refresh":
            c.arc(12, 12, 7, -Math.PI / 2, Math.PI * 1.2);
            c.stroke();
            c.beginPath();
            c.moveTo(12, 2);
            c.lineTo(15, 5);
            c.lineTo(12, 8);
            c.stroke();
            break;
        case "settings":
            c.arc(12, 12, 3, 0, Math.PI * 2);
            c.stroke();
            for (let i = 0; i < 8; ++i) {
                const a = i * Math.PI / 4;
                c.beginPath();
                c.moveTo(12 + Math.cos(a) * 6, 12 + Math.sin(a) * 6);
                c.lineTo(12 + Math.cos(a) * 9, 12 + Math.sin(a) * 9);
                c.stroke();
            }
            c.beginPath();
            c.arc(12, 12, 6, 0, Math.PI * 2);
            c.stroke();
            break;
        case "laptop":
            c.rect(5, 5, 14, 10);
            c.moveTo(2, 19);
            c.lineTo(22, 19);
            c.stroke();
            break;
        case "android":
            c.arc(12, 13, 7, Math.PI, 0);
            c.closePath();
            c.fill();
            c.rect(5, 14, 14, 6);
            c.fill();
            c.beginPath();
            c.moveTo(8, 6);
            c.lineTo(6, 3);
            c.moveTo(16, 6);
            c.lineTo(18, 3);
            c.stroke();
            break;
        case "apple":
            c.arc(9, 14, 5, Math.PI * 0.5, Math.PI * 1.6);
            c.arc(15, 14, 5, Math.PI * 1.4, Math.PI * 0.5);
            c.closePath();
            c.fill();
            c.beginPath();
            c.moveTo(12, 8);
            c.quadraticCurveTo(13, 4, 16, 3);
            c.stroke();
            break;
        case "qr":
            c.rect(3, 3, 7, 7);
            c.rect(14, 3, 7, 7);
            c.rect(3, 14, 7, 7);
            c.stroke();
            c.fillRect(15, 15, 2, 2);
            c.fillRect(19, 19, 2, 2);
            c.fillRect(19, 15, 2, 2);
            c.fillRect(15, 19, 2, 2);
            break;
        case "send":
            c.moveTo(3, 4);
            c.lineTo(21, 12);
            c.lineTo(3, 20);
            c.lineTo(6, 12);
            c.closePath();
            c.stroke();
            break;
        case "check":
            c.moveTo(4, 12);
            c.lineTo(9, 17);
            c.lineTo(20, 6);
            c.stroke();
            break;
        case "checkbox":
            c.rect(3, 3, 18, 18);
            c.moveTo(7, 12);
            c.lineTo(10.5, 15.5);
            c.lineTo(17, 8);
            c.stroke();
            break;
        case "pin":
            for (let i = 0; i < 3; ++i)
                c.rect(3 + i * 7, 9, 4, 6);
            c.stroke();
            break;
        case "back":
            c.moveTo(20, 12);
            c.lineTo(4, 12);
            c.moveTo(10, 6);
            c.lineTo(4, 12);
            c.lineTo(10, 18);
            c.stroke();
            break;
        case "spinner":
            c.arc(12, 12, 9, 0, Math.PI * 1.5);
            c.stroke();
            break;
        }
    }
}
