; EEPROM writer: placed at flash address 0 and run by the board after the
; reboot command.  It copies the EEPROM bytes that follow its parameter block
; into EEPROM addresses 0..n-1 and then jumps back into the bootloader, which
; shows itself again on USB.
;
; Flash layout (byte addresses):
;   0-51   this code, exactly 52 bytes
;   52-53  W, little-endian: word address of the bootloader
;   54-55  n, little-endian: number of EEPROM bytes
;   56-    the n EEPROM bytes
;
; The same bytes run on atmega32u4, at90usb162, at90usb646 and at90usb1286:
; all four keep the EEPROM registers at the same I/O addresses.  Flash is read
; with plain lpm, which is enough because everything read lies below 64 KiB;
; only the final jump needs the far reach, and ijmp takes a word address, so
; Z = W lands on byte 2W even on the 128 KiB part.

EECR  = 0x1F
EEDR  = 0x20
EEARL = 0x21
EEARH = 0x22
EEPE  = 1
EEMPE = 2

        .section .text
        .global eeprom_writer
eeprom_writer:
        cli                     ; EEMPE..EEPE must not be split by an interrupt
        clr     r1              ; zero, for the EEPROM mode bits
        ldi     r30, 52         ; Z -> parameter block
        ldi     r31, 0
        lpm     r24, Z+         ; r25:r24 = W
        lpm     r25, Z+
        lpm     r26, Z+         ; r27:r26 = n
        lpm     r27, Z+         ; Z now -> first EEPROM byte
next:
        wdr                     ; a watchdog left running by the reset must not
                                ; cut a long write short (3.4 ms per byte)
        sbic    EECR, EEPE      ; the previous write must be finished, also
        rjmp    next            ; before leaving for the bootloader
        movw    r28, r30        ; Y = EEPROM address = Z - 56
        sbiw    r28, 56
        cp      r28, r26
        cpc     r29, r27
        breq    done
        out     EECR, r1        ; erase and write in one operation
        lpm     r0, Z+
        out     EEARH, r29
        out     EEARL, r28
        out     EEDR, r0
        sbi     EECR, EEMPE     ; EEPE must follow within four cycles
        sbi     EECR, EEPE
        rjmp    next
done:
        movw    r30, r24        ; Z = W, a word address
        ijmp

        .if (. - eeprom_writer) != 52
        .error "the EEPROM writer must be exactly 52 bytes: its parameter block starts at byte 52"
        .endif
