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
        case "folderOff":
            c.moveTo(3, 6);
            c.lineTo(9, 6);
            c.lineTo(11, 8);
            c.lineTo(21, 8);
            c.lineTo(21, 19);
            c.lineTo(3, 19);
            c.closePath();
            c.moveTo(3, 3);
            c.lineTo(21, 21);
            c.stroke();
            break;
        case "minus":
            c.moveTo(5, 12);
            c.lineTo(19, 12);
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
            // A keypad: three rows of three keys and the zero below. (Three outlined
            // boxes in a row read as characters missing from the font.)
            for (let row = 0; row < 3; ++row) {
                for (let col = 0; col < 3; ++col) {
                    c.moveTo(7 + col * 5 + 1.6, 3.5 + row * 5);
                    c.arc(7 + col * 5, 3.5 + row * 5, 1.6, 0, Math.PI * 2);
                }
            }
            c.moveTo(12 + 1.6, 19.5);
            c.arc(12, 19.5, 1.6, 0, Math.PI * 2);
            c.fill();
            break;
        case "back":
            c.moveTo(20, 12);
            c.lineTo(4, 12);
            c.moveTo(10, 6);
            c.lineTo(4, 12);
            c.lineTo(10, 18);
            c.stroke();
            break;
        case "linux":
            // A penguin: body, belly and feet.
            c.ellipse(7, 3, 10, 18);
            c.stroke();
            c.beginPath();
            c.ellipse(9.5, 10, 5, 9);
            c.fill();
            c.beginPath();
            c.moveTo(6, 21);
            c.lineTo(10, 20);
            c.moveTo(18, 21);
            c.lineTo(14, 20);
            c.stroke();
            c.fillRect(9.5, 6, 1.5, 1.5);
            c.fillRect(13, 6, 1.5, 1.5);
            break;
        case "windows":
            c.fillRect(3, 4, 8, 7.5);
            c.fillRect(12.5, 3, 8.5, 8.5);
            c.fillRect(3, 12.5, 8, 7.5);
            c.fillRect(12.5, 12.5, 8.5, 8.5);
            break;
        case "folder":
            c.moveTo(3, 6);
            c.lineTo(9, 6);
            c.lineTo(11, 8);
            c.lineTo(21, 8);
            c.lineTo(21, 19);
            c.lineTo(3, 19);
            c.closePath();
            c.stroke();
            break;
        case "newFolder":
            c.moveTo(3, 6);
            c.lineTo(9, 6);
            c.lineTo(11, 8);
            c.lineTo(21, 8);
            c.lineTo(21, 19);
            c.lineTo(3, 19);
            c.closePath();
            c.moveTo(12, 11);
            c.lineTo(12, 17);
            c.moveTo(9, 14);
            c.lineTo(15, 14);
            c.stroke();
            break;
        case "plus":
            c.moveTo(12, 5);
            c.lineTo(12, 19);
            c.moveTo(5, 12);
            c.lineTo(19, 12);
            c.stroke();
            break;
        case "close":
        case "cancel":
            c.moveTo(6, 6);
            c.lineTo(18, 18);
            c.moveTo(18, 6);
            c.lineTo(6, 18);
            c.stroke();
            if (name === "cancel") {
                c.beginPath();
                c.arc(12, 12, 10, 0, Math.PI * 2);
                c.stroke();
            }
            break;
        case "download":
        case "upload":
            if (name === "download") {
                c.moveTo(12, 3);
                c.lineTo(12, 15);
                c.moveTo(7, 10);
                c.lineTo(12, 15);
                c.lineTo(17, 10);
            } else {
                c.moveTo(12, 15);
                c.lineTo(12, 3);
                c.moveTo(7, 8);
                c.lineTo(12, 3);
                c.lineTo(17, 8);
            }
            c.moveTo(4, 17);
            c.lineTo(4, 20);
            c.lineTo(20, 20);
            c.lineTo(20, 17);
            c.stroke();
            break;
        case "roundedDown":
            c.arc(12, 12, 9, 0, Math.PI * 2);
            c.moveTo(12, 7);
            c.lineTo(12, 16);
            c.moveTo(8, 12);
            c.lineTo(12, 16);
            c.lineTo(16, 12);
            c.stroke();
            break;
        case "trash":
            c.moveTo(4, 6);
            c.lineTo(20, 6);
            c.moveTo(9, 6);
            c.lineTo(9, 3);
            c.lineTo(15, 3);
            c.lineTo(15, 6);
            c.moveTo(6, 6);
            c.lineTo(7, 21);
            c.lineTo(17, 21);
            c.lineTo(18, 6);
            c.moveTo(10, 10);
            c.lineTo(10, 17);
            c.moveTo(14, 10);
            c.lineTo(14, 17);
            c.stroke();
            break;
        case "home":
            c.moveTo(3, 11);
            c.lineTo(12, 3);
            c.lineTo(21, 11);
            c.moveTo(5, 9);
            c.lineTo(5, 21);
            c.lineTo(19, 21);
            c.lineTo(19, 9);
            c.moveTo(10, 21);
            c.lineTo(10, 15);
            c.lineTo(14, 15);
            c.lineTo(14, 21);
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
        case "more":
            for (let i = 0; i < 3; ++i) {
                c.beginPath();
                c.arc(12, 5 + i * 7, 1.8, 0, Math.PI * 2);
                c.fill();
            }
            break;
        case "launch":
            c.moveTo(10, 4);
            c.lineTo(4, 4);
            c.lineTo(4, 20);
            c.lineTo(20, 20);
            c.lineTo(20, 14);
            c.moveTo(13, 4);
            c.lineTo(20, 4);
            c.lineTo(20, 11);
            c.moveTo(20, 4);
            c.lineTo(11, 13);
            c.stroke();
            break;
        case "video":
            c.arc(12, 12, 9, 0, Math.PI * 2);
            c.stroke();
            c.beginPath();
            c.moveTo(10, 8);
            c.lineTo(16, 12);
            c.lineTo(10, 16);
            c.closePath();
            c.fill();
            break;
        case "image":
            c.rect(3, 5, 18, 14);
            c.moveTo(3, 17);
            c.lineTo(9, 11);
            c.lineTo(13, 15);
            c.lineTo(16, 12);
            c.lineTo(21, 17);
            c.stroke();
            c.beginPath();
            c.arc(16, 9, 1.5, 0, Math.PI * 2);
            c.fill();
            break;
        case "audio":
            c.moveTo(9, 17);
            c.lineTo(9, 5);
            c.lineTo(19, 3);
            c.lineTo(19, 15);
            c.stroke();
            c.beginPath();
            c.ellipse(4, 14.5, 5, 5);
            c.fill();
            c.beginPath();
            c.ellipse(14, 12.5, 5, 5);
            c.fill();
            break;
        case "document":
            c.moveTo(12, 6);
            c.quadraticCurveTo(8, 3, 3, 4);
            c.lineTo(3, 19);
            c.quadraticCurveTo(8, 18, 12, 21);
            c.quadraticCurveTo(16, 18, 21, 19);
            c.lineTo(21, 4);
            c.quadraticCurveTo(16, 3, 12, 6);
            c.lineTo(12, 21);
            c.stroke();
            break;
        case "note":
            c.moveTo(5, 3);
            c.lineTo(14, 3);
            c.lineTo(19, 8);
            c.lineTo(19, 21);
            c.lineTo(5, 21);
            c.closePath();
            c.moveTo(14, 3);
            c.lineTo(14, 8);
            c.lineTo(19, 8);
            c.moveTo(8, 13);
            c.lineTo(16, 13);
            c.moveTo(8, 17);
            c.lineTo(16, 17);
            c.stroke();
            break;
        case "copy":
            c.rect(8, 8, 12, 13);
            c.moveTo(5, 16);
            c.lineTo(4, 16);
            c.lineTo(4, 3);
            c.lineTo(16, 3);
            c.lineTo(16, 5);
            c.stroke();
            break;
        case "selectAll":
            c.rect(3, 3, 18, 18);
            c.stroke();
            break;
        case "info":
            // A circle with a letter i: a notice.
            c.arc(12, 12, 10, 0, Math.PI * 2);
            c.stroke();
            c.beginPath();
            c.moveTo(12, 11);
            c.lineTo(12, 17);
            c.stroke();
            c.beginPath();
            c.arc(12, 7.5, 1.2, 0, Math.PI * 2);
            c.fill();
            break;
        case "spinner":
            c.arc(12, 12, 9, 0, Math.PI * 1.5);
            c.stroke();
            break;
        case "lock":
        case "lockOpen":
            // A padlock: its body, a keyhole, and the shackle closed into the body or swung
            // open on its left leg.
            c.rect(5, 11, 14, 10);
            c.stroke();
            c.beginPath();
            c.arc(12, 16, 1.2, 0, Math.PI * 2);
            c.fill();
            c.beginPath();
            if (name === "lock") {
                c.moveTo(8, 11);
                c.lineTo(8, 8);
                c.arc(12, 8, 4, Math.PI, Math.PI * 2);
                c.lineTo(16, 11);
            } else {
                c.moveTo(8, 11);
                c.lineTo(8, 6);
                c.arc(12, 6, 4, Math.PI, Math.PI * 2);
                c.lineTo(16, 8);
            }
            c.stroke();
            break;
        case "nearby":
            // A device sending in both directions: a dot between two pairs of waves.
            c.arc(12, 12, 2, 0, Math.PI * 2);
            c.fill();
            for (const r of [5.5, 9.5]) {
                c.beginPath();
                c.arc(12, 12, r, -Math.PI / 4, Math.PI / 4);
                c.stroke();
                c.beginPath();
                c.arc(12, 12, r, Math.PI * 3 / 4, Math.PI * 5 / 4);
                c.stroke();
            }
            break;
        }
    }
}
