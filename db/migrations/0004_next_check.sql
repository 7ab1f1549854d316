-- The next check of a pending message: the earliest instant at which its
-- rules could make it due, indexed with the status so that a run reads the
-- messages whose instant has come rather than every pending one.
--
-- Adding the column is instant and the index is built online. The pending
-- messages of an existing table are then filled in batches of 10,000 ids,
-- each its own short transaction. Until a message is filled it reads as
-- "look at once", which a run handles correctly, only more slowly.

ALTER TABLE `message`
  ADD COLUMN `next_check_at` DATETIME(3) NULL DEFAULT '1970-01-01 00:00:00'
    COMMENT 'a run looks at the message from then on; NULL: never',
  ALGORITHM=INSTANT;

ALTER TABLE `message`
  ADD KEY `idx_message_next_check` (`status`, `next_check_at`),
  ALGORITHM=INPLACE, LOCK=NONE;

-- When a pending message can next be due: message.next_check_at holds the
-- earliest instant at which the rules of its types could make it due, and
-- a run reads only the messages whose instant has come. The instant is a
-- lower bound: a run still checks the full rules at its own moment, so a
-- message may be looked at early but is never sent early or late. NULL
-- means never (until its types or the message change), and the epoch means
-- "look at once", which is what a new message and every change of a type
-- or of a message's rule columns give it (the triggers below).

-- A push_time as a minute of the day: H:MM and HH:MM as the time they
-- name, any other text as the first minute whose HH:MM does not sort
-- before it (the rules compare such values as text), 1440 when none.
CREATE OR REPLACE FUNCTION `message_push_minute`(p_push_time VARCHAR(5) CHARACTER SET utf8mb4)
  RETURNS INT DETERMINISTIC READS SQL DATA
  RETURN CASE
    WHEN p_push_time = '' THEN 0
    WHEN p_push_time REGEXP '^([01]?[0-9]|2[0-3]):[0-5][0-9]$' THEN TIME_TO_SEC(p_push_time) DIV 60
    ELSE (SELECT COUNT(*) FROM seq_0_to_1439
           WHERE CONCAT(LPAD(seq DIV 60, 2, '0'), ':', LPAD(seq MOD 60, 2, '0')) < p_push_time) END;

-- The first instant from p_at on, on the same day, whose time of day has
-- reached p_minute. NULL when the minute is never reached.
CREATE OR REPLACE FUNCTION `message_at_push_minute`(p_at DATETIME(3), p_minute INT)
  RETURNS DATETIME(3) DETERMINISTIC NO SQL
  RETURN IF(p_minute >= 1440, NULL,
            IF(HOUR(p_at) * 60 + MINUTE(p_at) >= p_minute, p_at,
               TIMESTAMP(DATE(p_at)) + INTERVAL p_minute MINUTE));

-- The first day from p_day on that a fixed-time type's date rule allows.
CREATE OR REPLACE FUNCTION `message_allowed_day`(p_date_type BIGINT, p_push_date BIGINT, p_day DATE)
  RETURNS DATE DETERMINISTIC NO SQL
  RETURN CASE
    WHEN p_date_type = 1 THEN p_day
    WHEN p_date_type = 2 AND p_push_date BETWEEN 1 AND 7
      THEN p_day + INTERVAL MOD(p_push_date - 1 - WEEKDAY(p_day) + 7, 7) DAY
    WHEN p_date_type = 3 AND p_push_date >= 1
      THEN IF(DAYOFMONTH(p_day) <= p_push_date, p_day, LAST_DAY(p_day) + INTERVAL 1 DAY)
    ELSE NULL END;

-- From this instant on, the whole minutes since p_from reach p_minutes. A
-- wait of 0 or less is met a minute earlier, since whole minutes are
-- truncated towards zero.
CREATE OR REPLACE FUNCTION `message_minutes_after`(p_from DATETIME(3), p_minutes BIGINT)
  RETURNS DATETIME(3) DETERMINISTIC NO SQL
  RETURN p_from + INTERVAL (p_minutes - (p_minutes <= 0)) MINUTE;

-- The earliest instant from p_now on at which one type's rules could make
-- a message due that was stored at p_created_at, last stamped at
-- p_updated_at and pushed p_push_count times. NULL: never.
CREATE OR REPLACE FUNCTION `message_type_next_check`(
    p_remind_type BIGINT, p_cycle_type BIGINT, p_date_type BIGINT, p_delay_time BIGINT,
    p_interval_time BIGINT, p_push_limit BIGINT, p_push_date BIGINT,
    p_push_time VARCHAR(5) CHARACTER SET utf8mb4,
    p_created_at DATETIME(3), p_updated_at DATETIME(3), p_push_count BIGINT, p_now DATETIME(3))
  RETURNS DATETIME(3) DETERMINISTIC READS SQL DATA
  RETURN CASE
    WHEN p_remind_type = 1 THEN p_now
    WHEN p_remind_type = 2 AND p_cycle_type IN (1, 3) THEN message_at_push_minute(
      GREATEST(p_now, message_minutes_after(p_created_at, p_delay_time)), message_push_minute(p_push_time))
    WHEN p_remind_type = 2 AND p_cycle_type = 2 AND p_push_count < p_push_limit THEN message_at_push_minute(
      GREATEST(p_now, message_minutes_after(p_created_at, p_delay_time),
               message_minutes_after(p_updated_at, p_interval_time)), message_push_minute(p_push_time))
    WHEN p_remind_type = 3 THEN GREATEST(p_now,
      TIMESTAMP(message_allowed_day(p_date_type, p_push_date,
                IF(p_push_count = 0, DATE(p_now), GREATEST(DATE(p_now), DATE(p_updated_at) + INTERVAL 1 DAY))))
      + INTERVAL message_push_minute(p_push_time) MINUTE)
    ELSE NULL END;

-- The least next check over the types of a message's keys. NULL when no
-- type makes it due ever.
CREATE OR REPLACE FUNCTION `message_next_check`(
    p_sys_name VARCHAR(64) CHARACTER SET utf8mb4, p_pasture_id BIGINT, p_service_id BIGINT,
    p_created_at DATETIME(3), p_updated_at DATETIME(3), p_push_count BIGINT, p_now DATETIME(3))
  RETURNS DATETIME(3) NOT DETERMINISTIC READS SQL DATA
  RETURN (SELECT MIN(message_type_next_check(mt.remind_type, mt.cycle_type, mt.date_type, mt.delay_time,
                                             mt.interval_time, mt.push_limit, mt.push_date, mt.push_time,
                                             p_created_at, p_updated_at, p_push_count, p_now))
            FROM message_type mt
           WHERE mt.sys_name = p_sys_name AND mt.pasture_id = p_pasture_id AND mt.service_id = p_service_id);

-- A new type, or a type whose rules or keys change, has the pending
-- messages of its keys looked at by the next run. Removing a type needs
-- nothing: it can only make a message due later.
CREATE OR REPLACE TRIGGER `message_type_inserted` AFTER INSERT ON `message_type` FOR EACH ROW
  UPDATE `message` SET `next_check_at` = '1970-01-01 00:00:00'
   WHERE `status` = 0 AND `sys_name` = NEW.sys_name AND `pasture_id` = NEW.pasture_id
     AND `service_id` = NEW.service_id;

CREATE OR REPLACE TRIGGER `message_type_updated` AFTER UPDATE ON `message_type` FOR EACH ROW
  UPDATE `message` SET `next_check_at` = '1970-01-01 00:00:00'
   WHERE `status` = 0 AND `sys_name` = NEW.sys_name AND `pasture_id` = NEW.pasture_id
     AND `service_id` = NEW.service_id
     AND NOT (OLD.sys_name <=> NEW.sys_name AND OLD.pasture_id <=> NEW.pasture_id
              AND OLD.service_id <=> NEW.service_id AND OLD.remind_type <=> NEW.remind_type
              AND OLD.date_type <=> NEW.date_type AND OLD.cycle_type <=> NEW.cycle_type
              AND OLD.delay_time <=> NEW.delay_time AND OLD.push_date <=> NEW.push_date
              AND OLD.push_time <=> NEW.push_time AND OLD.interval_time <=> NEW.interval_time
              AND OLD.push_limit <=> NEW.push_limit);

-- A message whose rule columns are changed by a statement that does not
-- set its next check (an operator's edit, say) is looked at by the next run.
CREATE OR REPLACE TRIGGER `message_rules_changed` BEFORE UPDATE ON `message` FOR EACH ROW
  SET NEW.next_check_at = IF(NEW.next_check_at <=> OLD.next_check_at
                             AND NOT (NEW.status <=> OLD.status AND NEW.push_count <=> OLD.push_count
                                      AND NEW.created_at <=> OLD.created_at
                                      AND NEW.updated_at <=> OLD.updated_at
                                      AND NEW.sys_name <=> OLD.sys_name
                                      AND NEW.pasture_id <=> OLD.pasture_id
                                      AND NEW.service_id <=> OLD.service_id),
                             '1970-01-01 00:00:00', NEW.next_check_at);

-- The back-fill counts from a day and two hours back: the service may read
-- the clock in another time zone than this session, and an instant too
-- early only has a message looked at once more.
DELIMITER //
CREATE OR REPLACE PROCEDURE `message_fill_next_check`()
BEGIN
  DECLARE v_from BIGINT DEFAULT 0;
  DECLARE v_last BIGINT;
  DECLARE v_now DATETIME(3) DEFAULT NOW(3) - INTERVAL 26 HOUR;
  SELECT COALESCE(MAX(`id`), 0) INTO v_last FROM `message`;
  WHILE v_from < v_last DO
    UPDATE `message`
       SET `next_check_at` = message_next_check(`sys_name`, `pasture_id`, `service_id`, `created_at`,
                                                `updated_at`, `push_count`, v_now)
     WHERE `id` > v_from AND `id` <= v_from + 10000 AND `status` = 0;
    SET v_from = v_from + 10000;
  END WHILE;
END//
DELIMITER ;

CALL `message_fill_next_check`();
DROP PROCEDURE `message_fill_next_check`;
